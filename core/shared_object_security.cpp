#include "core/shared_object_security.h"

#include <sddl.h>

#include <cstdint>
#include <vector>

namespace {

constexpr BYTE kInheritFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;  // 0x03
constexpr SECURITY_INFORMATION kAllInformation =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
    SACL_SECURITY_INFORMATION;  // 0xF

// S-1-5-18 and S-1-5-32-545, built from their authority and sub-authorities.
struct WellKnownSid {
    BYTE subAuthorityCount;
    DWORD subAuthorities[2];
};
constexpr WellKnownSid kLocalSystem = {1, {SECURITY_LOCAL_SYSTEM_RID, 0}};
constexpr WellKnownSid kBuiltinUsers = {2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}};

std::vector<uint8_t> MakeSid(const WellKnownSid& known) {
    std::vector<uint8_t> sid(GetSidLengthRequired(known.subAuthorityCount));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!InitializeSid(sid.data(), &nt, known.subAuthorityCount)) {
        return {};
    }
    for (BYTE i = 0; i < known.subAuthorityCount; ++i) {
        *GetSidSubAuthority(sid.data(), i) = known.subAuthorities[i];
    }
    return sid;
}

// Converts the absolute descriptor to SDDL text; the text is LocalFree'd by the caller.
wchar_t* ToText(DWORD accessMask) {
    const std::vector<uint8_t> system = MakeSid(kLocalSystem);
    const std::vector<uint8_t> users = MakeSid(kBuiltinUsers);
    if (system.empty() || users.empty()) {
        return nullptr;
    }
    const DWORD aceHeader = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
    const DWORD aclSize =
        static_cast<DWORD>(sizeof(ACL) + 2 * aceHeader + system.size() + users.size());
    std::vector<uint8_t> aclBytes(aclSize);
    ACL* acl = reinterpret_cast<ACL*>(aclBytes.data());
    SECURITY_DESCRIPTOR absolute;
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, kInheritFlags, accessMask,
                               const_cast<uint8_t*>(system.data())) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, kInheritFlags, accessMask,
                               const_cast<uint8_t*>(users.data())) ||
        !InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE)) {
        return nullptr;
    }
    wchar_t* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(&absolute, SDDL_REVISION_1,
                                                              kAllInformation, &text, nullptr)) {
        return nullptr;
    }
    return text;  // the SIDs, the DACL and the absolute descriptor go with this scope
}

}  // namespace

PSECURITY_DESCRIPTOR BuildSharedObjectSecurityDescriptor(DWORD accessMask,
                                                         SddlTextObserver onText) {
    wchar_t* text = ToText(accessMask);
    if (text == nullptr) {
        return nullptr;
    }
    if (onText != nullptr) {
        onText(text);
    }
    PSECURITY_DESCRIPTOR result = nullptr;
    const BOOL converted = ConvertStringSecurityDescriptorToSecurityDescriptorW(
        text, SDDL_REVISION_1, &result, nullptr);
    const DWORD error = GetLastError();
    LocalFree(text);
    if (!converted) {
        SetLastError(error);  // for the caller's log line
        return nullptr;
    }
    return result;
}

SECURITY_ATTRIBUTES SharedObjectSecurityAttributes(PSECURITY_DESCRIPTOR descriptor) {
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof(attributes);  // 12 on this 32-bit library
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    return attributes;
}
