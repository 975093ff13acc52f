/*
 * Tests SHA-256 against fixed vectors and against a hash of a test message fed in uneven pieces,
 * then CheckSignature against a table of genuine, foreign, altered and malformed signatures, then
 * the reason sentence of each failing verdict. The message, its digest and its signatures are read
 * from test-signing/ in the build folder, and the two keys come from SigningTestKeys.
 */
#include "package/package_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/sha256.h"
#include "testing/file_bytes.h"
#include "util/file.h"
#include "util/path.h"

// The test build's publisher key, then the other key (generated from test-signing/).
const std::vector<PackagePublicKey>& SigningTestKeys();

namespace {

using Bytes = std::vector<uint8_t>;

// A file of test-signing/ in the build folder (the test program lies two folders below it).
Bytes SigningFile(const std::wstring& name) {
  // Three ParentPath calls climb from the executable: the first drops the file name, the next two
  // leave the two folders it lies in.
  const std::wstring build = ParentPath(ParentPath(ParentPath(CurrentExecutablePath())));
  const std::string bytes = ReadBytes(JoinPath(JoinPath(build, L"test-signing"), name));
  return Bytes(bytes.begin(), bytes.end());
}

Bytes Hex(const std::string& hex) {
  Bytes bytes;
  // Reads two hex digits per byte; a trailing odd digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

Sha256Digest AsDigest(const Bytes& bytes) {
  Sha256Digest digest = {};
  // A wrong length fails the test but still yields a digest: short input is zero-padded, and long
  // input is cut to the digest's size.
  EXPECT_EQ(bytes.size(), digest.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), digest.size()), digest.begin());
  return digest;
}

const PackagePublicKey& PublisherKey() { return SigningTestKeys().at(0); }
const PackagePublicKey& OtherKey() { return SigningTestKeys().at(1); }

}  // namespace

TEST(Sha256, MatchesTheStandardVectorsWholeAndInPieces) {
  const std::string abc = "abc";
  EXPECT_EQ(Sha256Of(Bytes(abc.begin(), abc.end())),
            AsDigest(Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")));
  EXPECT_EQ(Sha256Of(Bytes()),
            AsDigest(Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")));

  // openssl's digest of the test message, computed from pieces of uneven sizes.
  const Bytes message = SigningFile(L"message.bin");
  ASSERT_GT(message.size(), 100000u);
  Sha256 sha;
  ASSERT_TRUE(Sha256Start(sha));
  // Piece sizes run 1, 4, 13, 40, 121 and so on, each three times the last plus one, so the
  // offsets are 0, 1, 5, 18, 58; the last piece is clipped by min to what remains.
  for (size_t at = 0, piece = 1; at < message.size(); at += piece, piece = piece * 3 + 1) {
    Sha256Add(sha, message.data() + at, std::min(piece, message.size() - at));
  }
  EXPECT_EQ(Sha256Finish(sha), AsDigest(SigningFile(L"message.bin.sha256")));
}

TEST(CheckSignature, AcceptsOnlyASignatureOfThisArchiveByABuiltInKey) {
  const Sha256Digest digest = AsDigest(SigningFile(L"message.bin.sha256"));
  Sha256Digest tampered = digest;
  // One flipped bit gives a digest that the good signature does not cover.
  tampered[17] ^= 0x01;
  const Bytes good = SigningFile(L"message.bin.sig");
  const Bytes byOther = SigningFile(L"message.bin.other.sig");
  Bytes flipped = good;
  // The case expects NoKeyMadeIt, not NotDer, so this change must leave the bytes parseable while
  // breaking the verification.
  flipped[good.size() - 5] ^= 0x10;
  // Half the bytes cannot hold what the DER header declares, so this case expects NotDer.
  const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  const std::string text = "not a signature\n";

  struct Case {
    const char* what;
    Sha256Digest digest;
    Bytes der;
    std::vector<PackagePublicKey> keys;
    SignatureCheck expected;
  };
  const Case cases[] = {
      {"publisher's signature", digest, good, {PublisherKey()}, SignatureCheck::Verified},
      {"any built-in key may have made it",
       digest,
       good,
       {OtherKey(), PublisherKey()},
       SignatureCheck::Verified},
      {"the other key's signature", digest, byOther, {PublisherKey()}, SignatureCheck::NoKeyMadeIt},
      {"signed by a key not built in", digest, good, {OtherKey()}, SignatureCheck::NoKeyMadeIt},
      {"no keys", digest, good, {}, SignatureCheck::NoKeyMadeIt},
      {"tampered archive", tampered, good, {PublisherKey()}, SignatureCheck::NoKeyMadeIt},
      {"signature changed", digest, flipped, {PublisherKey()}, SignatureCheck::NoKeyMadeIt},
      {"signature cut short", digest, cut, {PublisherKey()}, SignatureCheck::NotDer},
      {"text", digest, Bytes(text.begin(), text.end()), {PublisherKey()}, SignatureCheck::NotDer},
      {"empty", digest, {}, {PublisherKey()}, SignatureCheck::NotDer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckSignature(c.digest, c.der, c.keys), c.expected) << c.what;
  }
}

TEST(CheckSignature, ARefusedKeyPointCountsAsNotMadeByIt) {
  // A point that is not on the curve: the platform refuses the key, and the next key is tried.
  PackagePublicKey offCurve = PublisherKey();
  offCurve.y[31] ^= 0x01;
  const Sha256Digest digest = AsDigest(SigningFile(L"message.bin.sha256"));
  const Bytes good = SigningFile(L"message.bin.sig");
  EXPECT_EQ(CheckSignature(digest, good, {offCurve}), SignatureCheck::NoKeyMadeIt);
  // The refused key does not end the loop: the publisher's key after it still verifies.
  EXPECT_EQ(CheckSignature(digest, good, {offCurve, PublisherKey()}), SignatureCheck::Verified);
}

// Verified has no sentence and is left out; each failure must match its header constant word for
// word.
TEST(SignatureCheckText, OneSentencePerFailure) {
  EXPECT_EQ(SignatureCheckText(SignatureCheck::NotDer),
            L"The release statement's signature is not a DER-encoded ECDSA P-256 signature.");
  EXPECT_EQ(SignatureCheckText(SignatureCheck::NoKeyMadeIt),
            L"The release statement is not signed by any built-in key.");
  EXPECT_EQ(SignatureCheckText(SignatureCheck::PlatformFailed),
            L"The platform's ECDSA P-256 verification is not available.");
}
