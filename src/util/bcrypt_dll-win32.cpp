// The CNG functions the program calls, standing in for the import of bcrypt.dll (which is not
// a KnownDLL): each looks its entry point up in bcrypt.dll from System32 and calls it. One that
// cannot be looked up returns STATUS_ENTRYPOINT_NOT_FOUND, a failure like any other of CNG's.
// A CNG function used anywhere in the program is added here; the build fails until it is.
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include "util/system_dll.h"

namespace {
constexpr wchar_t kBCrypt[] = L"bcrypt.dll";
constexpr NTSTATUS kNotFound = static_cast<NTSTATUS>(0xC0000139L);  // STATUS_ENTRYPOINT_NOT_FOUND
}  // namespace

extern "C" {

NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR id,
                                            LPCWSTR implementation, ULONG flags) {
  ORVANE_CALL_SYSTEM_DLL(kBCrypt, BCryptOpenAlgorithmProvider, kNotFound, algorithm, id,
                         implementation, flags);
}

NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
  ORVANE_CALL_SYSTEM_DLL(kBCrypt, BCryptCloseAlgorithmProvider, kNotFound, algorithm, flags);
}

NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash,
                                 PUCHAR object, ULONG objectLength, PUCHAR secret,
                                 ULONG secretLength, ULONG flags) {
  ORVANE_CALL_SYSTEM_DLL(kBCrypt, BCryptCreateHash, kNotFound, algorithm, hash, object,
                         objectLength, secret, secretLength, flags);
}

NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG length, ULONG flags) {
  ORVANE_CALL_SYSTEM_DLL(kBCrypt, BCryptHashData, kNotFound, hash, input, length, flags);
}

NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG length,
                                 ULONG flags) {
  ORVANE_CALL_SYSTEM_DLL(kBCrypt, BCryptFinishHash, kNotFound, hash, output, length, flags);
}

NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
  ORVANE_CALL_SYSTEM_DLL(kBCrypt, BCryptDestroyHash, kNotFound, hash);
}

NTSTATUS WINAPI BCryptImportKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE importKey,
                                    LPCWSTR blobType, BCRYPT_KEY_HANDLE* key, PUCHAR input,
                                    ULONG length, ULONG flags) {
  ORVANE_CALL_SYSTEM_DLL(kBCrypt, BCryptImportKeyPair, kNotFound, algorithm, importKey, blobType,
                         key, input, length, flags);
}

NTSTATUS WINAPI BCryptVerifySignature(BCRYPT_KEY_HANDLE key, VOID* paddingInfo, PUCHAR hash,
                                      ULONG hashLength, PUCHAR signature, ULONG signatureLength,
                                      ULONG flags) {
  ORVANE_CALL_SYSTEM_DLL(kBCrypt, BCryptVerifySignature, kNotFound, key, paddingInfo, hash,
                         hashLength, signature, signatureLength, flags);
}

NTSTATUS WINAPI BCryptDestroyKey(BCRYPT_KEY_HANDLE key) {
  ORVANE_CALL_SYSTEM_DLL(kBCrypt, BCryptDestroyKey, kNotFound, key);
}

}  // extern "C"
