// Who owns a file or folder, and whether the program may trust what it finds there: a
// folder that a local user created (or replaced by a link) is never used as it is.
#pragma once

#include <optional>
#include <string>

// Reads the security descriptor (owner and access list, self-relative) of a file or folder,
// the link itself for a link; empty when it cannot be read. Every owner and list check below
// reads through ReadPathSecurity, which tests replace: Wine reports the running account as
// every file's owner.
using ReadSecurityFunction = std::string (*)(const std::wstring& path);
extern ReadSecurityFunction ReadPathSecurity;

// Sets a path's owner (a SID; null keeps it) and access list (an ACL; null keeps it), by name:
// the list protected from the parent's or, with `inherit`, made of what the parent passes on.
// A Windows error code. SecureFolderTree sets through SetPathSecurity, which tests replace:
// Wine keeps no owners or lists.
using SetSecurityFunction = unsigned long (*)(const std::wstring& path, const void* owner,
                                              const void* dacl, bool inherit);
extern SetSecurityFunction SetPathSecurity;

// The same two for a file or folder already open (a handle): what the checks and changes that
// must act on the very object they looked at read and set through. Tests replace them.
using ReadHandleSecurityFunction = std::string (*)(void* handle);
extern ReadHandleSecurityFunction ReadHandleSecurity;
using SetHandleSecurityFunction = unsigned long (*)(void* handle, const void* owner,
                                                    const void* dacl, bool inherit);
extern SetHandleSecurityFunction SetHandleSecurity;

// SID of the built-in Administrators group, S-1-5-32-544.
inline constexpr wchar_t kAdministratorsSid[] = L"S-1-5-32-544";

// True for the owners whose files a local user cannot have planted: SYSTEM, Administrators,
// TrustedInstaller and `runningAccount` (the account running the program), all as SIDs in
// "S-1-..." form.
bool IsTrustedOwner(const std::wstring& ownerSid, const std::wstring& runningAccount);

// The owner SID ("S-1-...") of a security descriptor; "" when it has none.
std::wstring DescriptorOwner(const void* descriptor);

// True when the descriptor has the owner (when `sddl` names one) and exactly the protected
// access list of `sddl`: the same entries in the same order.
bool DescriptorMatches(const void* descriptor, const wchar_t* sddl);

// Why a folder with this descriptor could be changed by someone who is not an administrator,
// or "" when it cannot. Reasons: an owner that is not trusted (IsTrustedOwner); no access list
// (everyone may do anything); an entry of a kind not read here; an entry allowing anyone but
// SYSTEM, Administrators, TrustedInstaller, `runningAccount` or CREATOR OWNER to write, append,
// delete, or change the access list or the owner, on the folder itself or inherited below.
// Deny entries only take rights away and are passed over. CREATOR OWNER gives rights to
// whoever makes an entry, which the rest of the test leaves to those trusted.
std::wstring UntrustedFolderReason(const void* descriptor, const std::wstring& runningAccount);

// The owner SID of a file or folder (the link itself for a link); absent when it cannot be
// read.
std::optional<std::wstring> OwnerOf(const std::wstring& path);

// True when the file or folder (the link itself for a link) has the owner and access list of
// `sddl` (see DescriptorMatches).
bool HasSecurity(const std::wstring& path, const wchar_t* sddl);

// The SID of the account this process runs as; "" when it cannot be had.
std::wstring RunningAccount();

// "DOMAIN\name" of a SID, or the SID itself when it has no name.
std::wstring AccountName(const std::wstring& sid);

// True when the descriptor's access list has an entry of its own (not inherited) for anyone
// but SYSTEM and Administrators.
bool HasForeignExplicitEntry(const void* descriptor);

// SecureFolderTree for a folder open as `handle` (with WRITE_DAC and WRITE_OWNER), whose path
// is `folder`: its own owner and list are set through the handle (SetHandleSecurity).
bool SecureOpenedFolderTree(void* handle, const std::wstring& folder, const wchar_t* sddl,
                            std::wstring* reason);

// Gives the folder Administrators as owner and the protected access list `sddl`; below it,
// every entry owned by anyone but a trusted owner gets Administrators as owner, and every entry
// with an own access entry for anyone but SYSTEM and Administrators gets its list reset to what
// it inherits. Links below are neither changed nor entered. False, with the reason, when the
// folder's own owner or list cannot be set.
bool SecureFolderTree(const std::wstring& folder, const wchar_t* sddl, std::wstring* reason);
