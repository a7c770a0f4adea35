/*
 * Compares a DACL with a fixed list of SIDs, in order, so the same entries swapped would fail. A
 * failed ASSERT leaves this function but not the calling test.
 */
#include "testbench/security_checks.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <string>

namespace tb {

void ExpectSharedObjectDacl(const ACL* dacl, DWORD mask) {
    ASSERT_NE(nullptr, dacl);
    ASSERT_EQ(2u, dacl->AceCount);
    const wchar_t* const kSids[] = {L"S-1-5-18", L"S-1-5-32-545"};
    for (DWORD i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(const_cast<ACL*>(dacl), i, &ace));
        const ACCESS_ALLOWED_ACE& allowed = *static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, allowed.Header.AceType);
        EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, allowed.Header.AceFlags);
        EXPECT_EQ(mask, allowed.Mask);
        wchar_t* text = nullptr;
        // SidStart is just the first DWORD of the SID, which runs on behind the structure, so its
        // address is passed.
        ASSERT_TRUE(ConvertSidToStringSidW(const_cast<DWORD*>(&allowed.SidStart), &text));
        EXPECT_EQ(std::wstring(kSids[i]), std::wstring(text));
        LocalFree(text);
    }
}

}  // namespace tb
