// The publisher's release statement: a small signed text beside each package on the update
// hosts that names the package file, its size and SHA-256, a release sequence number and
// optionally when the statement stops being valid. One canonical form only, so the bytes that
// parse are exactly the bytes that were signed:
//
//   orvane-release 1
//   package: agent-2.0.zip
//   size: 13456789
//   sha256: <64 lowercase hex digits>
//   sequence: 20261213
//   expires: 2027-01-31T00:00:00Z          (this line is optional)
//   signature: <lowercase hex of the DER-encoded ECDSA P-256 signature>
//
// Every line ends with LF; nothing else may come before, between or after them. The
// signature covers the SHA-256 of every line before the signature line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/der_signature.h"
#include "remote/sha256.h"

// Largest statement accepted, in bytes.
inline constexpr size_t kMaxStatementBytes = 1024;

// Longest package file name a statement may carry, in bytes.
inline constexpr size_t kMaxStatementPackageName = 255;

// A moment in UTC, to the second.
struct UtcTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// What a statement says.
struct ReleaseStatement {
  std::string package;  // the package's file name: printable ASCII, no blank, '/', '\', '?', '#'
  uint64_t size = 0;    // of the archive, in bytes; at least 1
  Sha256Digest sha256 = {};
  uint64_t sequence = 0;
  std::optional<UtcTime> expires;
  EcdsaSignature signature = {};
};

// "YYYY-MM-DDThh:mm:ssZ", a real date from 1970 to 9999 with seconds 0 to 59; absent for
// anything else.
std::optional<UtcTime> ParseUtcTime(const std::string& text);

// The time as ParseUtcTime reads it.
std::string FormatUtcTime(const UtcTime& time);

// Seconds since 1970-01-01T00:00:00Z.
int64_t UtcSeconds(const UtcTime& time);

// The statement in `bytes` when they are exactly one canonical statement (at most
// kMaxStatementBytes); absent for anything else. The signature is not checked here.
std::optional<ReleaseStatement> ParseReleaseStatement(const std::vector<uint8_t>& bytes);

// The lines that the signature covers, in canonical form.
std::string SignedStatementText(const ReleaseStatement& statement);

// The whole canonical statement: SignedStatementText and the signature line.
std::vector<uint8_t> EncodeReleaseStatement(const ReleaseStatement& statement);

// Lowercase hex of bytes.
std::string LowerHex(const uint8_t* data, size_t size);
