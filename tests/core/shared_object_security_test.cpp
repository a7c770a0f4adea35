// The shared-object security descriptor, linked in: its SDDL text, and the DACL of the
// descriptor that comes back from the text, for the masks of the library's named objects.
#include "core/shared_object_security.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testbench/security_checks.h"

namespace {

std::vector<std::wstring> g_texts;

void Record(const wchar_t* text) {
    g_texts.push_back(text);
}

class SharedObjectSecurity : public ::testing::TestWithParam<DWORD> {
  protected:
    void SetUp() override { g_texts.clear(); }
};

TEST_P(SharedObjectSecurity, GrantsLocalSystemThenUsersTheMaskInSelfRelativeForm) {
    const DWORD mask = GetParam();
    PSECURITY_DESCRIPTOR sd = BuildSharedObjectSecurityDescriptor(mask, Record);
    ASSERT_NE(nullptr, sd);
    EXPECT_TRUE(IsValidSecurityDescriptor(sd));

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_EQ(1u, revision);
    EXPECT_NE(0, control & SE_SELF_RELATIVE) << "as the system allocates it from the text";
    EXPECT_EQ(0, control & SE_DACL_DEFAULTED);

    PSID owner = nullptr, group = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    ASSERT_TRUE(GetSecurityDescriptorGroup(sd, &group, &defaulted));
    EXPECT_EQ(nullptr, owner);
    EXPECT_EQ(nullptr, group);
    PACL sacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted));
    EXPECT_FALSE(present);

    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    EXPECT_FALSE(defaulted);
    tb::ExpectSharedObjectDacl(dacl, mask);
    EXPECT_EQ(nullptr, LocalFree(sd));

    // The text handed to the observer is the DACL alone, and reads back the same.
    ASSERT_EQ(1u, g_texts.size());
    const std::wstring& text = g_texts[0];
    EXPECT_EQ(0u, text.find(L"D:(A;OICI;")) << std::string(text.begin(), text.end());
    EXPECT_EQ(std::wstring::npos, text.find(L"O:"));
    EXPECT_EQ(std::wstring::npos, text.find(L"S:"));
    PSECURITY_DESCRIPTOR again = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                     &again, nullptr));
    LocalFree(again);
}

// The section's mask, the full-access mask and a read-only one.
INSTANTIATE_TEST_SUITE_P(Masks, SharedObjectSecurity,
                         ::testing::Values(0x1F001Fu, 0x1F01FFu, 0x00120089u),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "Mask%08lX", info.param);
                             return std::string(name);
                         });

TEST(SharedObjectSecurityText, SectionMaskReadsAsTheSystemWritesIt) {
    g_texts.clear();
    PSECURITY_DESCRIPTOR sd = BuildSharedObjectSecurityDescriptor(0x1F001F, Record);
    ASSERT_NE(nullptr, sd);
    LocalFree(sd);
    ASSERT_EQ(1u, g_texts.size());
    EXPECT_EQ(L"D:(A;OICI;0x1f001f;;;SY)(A;OICI;0x1f001f;;;BU)", g_texts[0]);
}

TEST(SharedObjectSecurityText, NeedsNoObserver) {
    PSECURITY_DESCRIPTOR sd = BuildSharedObjectSecurityDescriptor(0x1F001F, nullptr);
    ASSERT_NE(nullptr, sd);
    LocalFree(sd);
}

TEST(SharedObjectSecurityText, AttributesCarryTheDescriptorAndAreNotInherited) {
    int descriptor = 0;
    const SECURITY_ATTRIBUTES attributes = SharedObjectSecurityAttributes(&descriptor);
    EXPECT_EQ(12u, attributes.nLength);
    EXPECT_EQ(&descriptor, attributes.lpSecurityDescriptor);
    EXPECT_FALSE(attributes.bInheritHandle);
}

}  // namespace
