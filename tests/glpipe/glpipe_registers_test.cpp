// The register window: the acknowledge register's read, refused reads, writes at offsets without
// register, and wrong access sizes, each line printing the access's guest-physical address.
#include <string>

#include "testbench/pci_checks.h"
#include "tests/glpipe/glpipe_fixture.h"

namespace {

using namespace glpipe_test;

long Low32(RTGCPHYS address) {
    return static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(address)));
}

TEST_F(GlPipeDevice, AcknowledgeRegisterReadsAllOnes) {
    EXPECT_EQ(0xFFFFFFFFu, dev->Read32(kRegAck));
    EXPECT_TRUE(tb::LogMessages().empty());
}

TEST_F(GlPipeDevice, RefusedReadsGiveZerosAndTheirLine) {
    const RTGCPHYS base = dev->region(0).address;
    const struct {
        uint32_t offset;
        unsigned cb;
        const char* line;  // with the byte count for the size refusal
    } cases[] = {
        {0x00, 4, "%s: Cannot read IOMEM %ld"},
        {0x08, 4, "%s: Cannot read IOMEM %ld"},
        {0x3c, 4, "%s: Cannot read IOMEM %ld"},
        {0x02, 4, "%s: Cannot read IOMEM %ld"},
        {0x04, 2, "Cannot read 4 bytes (read %d) at IOMEM %ld"},
        {0x04, 8, "Cannot read 4 bytes (read %d) at IOMEM %ld"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset * 100 + c.cb);
        const std::string expected =
            c.cb == 4 ? tb::Format(c.line, "PgaIpcMMIORead", Low32(base + c.offset))
                      : tb::Format(c.line, static_cast<int>(c.cb), Low32(base + c.offset));
        tb::ExpectRefused(*dev, {false, c.offset, c.cb, expected.c_str()});
    }
}

TEST_F(GlPipeDevice, WritesWithoutRegisterAreLoggedAndAccepted) {
    const RTGCPHYS base = dev->region(0).address;
    for (uint32_t offset : {0x08u, 0x3cu, 0x02u}) {
        SCOPED_TRACE(offset);
        tb::LogClear();
        EXPECT_EQ(0, dev->Write32(offset, 0x11111111));
        EXPECT_EQ(Lines{tb::Format("%s: Cannot write IOMEM %ld", "PgaIpcMMIOWrite",
                                   Low32(base + offset))},
                  tb::LogMessages());
    }
    EXPECT_TRUE(gl.Calls().empty());
    EXPECT_TRUE(dev->irqHistory().empty());
}

TEST_F(GlPipeDevice, TwoByteDoorbellIsRefusedWithoutCallingTheLibrary) {
    StoreWord(block(1).command, kConnect);
    const uint16_t cid = 1;
    EXPECT_EQ(-2, dev->Write(kRegDoorbell, &cid, 2));
    EXPECT_EQ(Lines{tb::Format("Cannot write 4 bytes (written %d) at IOMEM %ld", 2,
                               Low32(dev->region(0).address))},
              tb::LogMessages());
    EXPECT_TRUE(gl.Calls().empty()) << "not even the statistics";
    EXPECT_EQ(0xFFFFFFFFu, block(1).result);
}

TEST_F(GlPipeDevice, LinesPrintTheGuestAddressOfAMovedWindow) {
    const RTGCPHYS moved = 0xF0001000ull;
    ASSERT_EQ(0, dev->Place(0, moved));
    EXPECT_EQ(0, dev->Write32(0x08, 0));
    EXPECT_EQ(Lines{tb::Format("%s: Cannot write IOMEM %ld", "PgaIpcMMIOWrite", Low32(moved + 8))},
              tb::LogMessages());
    EXPECT_EQ(0xFFFFFFFFu, dev->Read32(kRegAck)) << "decoded against the new base";
}

}  // namespace
