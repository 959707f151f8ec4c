// SPDX-License-Identifier: MIT
// The metadata reader: records of the single-block copies put back together
// from their two pieces, pair records in one piece, root file system
// records from items, the length test, and image numbers it refuses.
#include "support.h"

using namespace nvtest;

namespace {

// The same text serves as the command given to Calls and as the command that Result expects to see
// echoed, so both sides of a comparison must build it here with equal arguments.
std::string Meta(int image, uint32_t size) { return "meta " + std::to_string(image) + " " + std::to_string(size); }

// The first size bytes of the record, zeros after it.
std::string Output(const std::vector<uint8_t> &record, uint32_t size) {
    // The min keeps the copy inside the record when more bytes are asked for than it has: 140
    // bytes read with size 144 give the 140 and four zeros, while size 100 cuts the record short.
    std::vector<uint8_t> bytes(record.begin(), record.begin() + std::min<size_t>(record.size(), size));
    bytes.resize(size, 0);
    return Hex(bytes);
}

// Two hex digits stand for each byte, so 144 bytes make 288 characters; failed calls are expected
// to leave the buffer like this.
std::string Zeros(uint32_t size) { return std::string(2 * size, '0'); }

nvsim::ImageDescription ImageOf(const std::string &version, uint32_t recordLength) {
    nvsim::ImageDescription description;
    description.version = version;
    description.data = Pattern(5000, recordLength);
    description.recordLength = recordLength;
    // recordLength must be at least 140, since the subtraction is unsigned and would wrap below
    // that. 140 gives no further bytes, 142 gives two and 280 gives 140.
    description.furtherBytes = Pattern(recordLength - 140, 99);
    return description;
}

// A root file system record of the given length field, the rest a pattern.
std::vector<uint8_t> RootFsRecord(uint32_t lengthField, size_t size) {
    std::vector<uint8_t> record = Pattern(size, lengthField);
    // The length goes in lowest byte first, over the start of the pattern: 280 becomes 18 01 00
    // 00. The size is separate from it, so a test can store a length that does not match the
    // bytes; it must be at least 4.
    for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(lengthField >> (8 * i));
    return record;
}

std::string WriteBuffer(uint32_t base, const std::vector<uint8_t> &value) {
    return "wbuf " + std::to_string(base) + " " + Hex(value);
}

}  // namespace

TEST(MetadataSingleCopy, RecordIsPutBackTogetherFromItsTwoPieces) {
    struct Case {
        uint32_t recordLength;
        uint32_t size;
    };
    // Size 100 ends inside the fixed part, 280 with 144 takes four bytes from the second piece,
    // and 200 with 300 needs 100 zeros after the record. Size 0 must still succeed.
    for (const Case &c : {Case{140, 144}, Case{140, 100}, Case{140, 140}, Case{280, 144}, Case{280, 100},
                          Case{280, 280}, Case{280, 300}, Case{200, 300}, Case{280, 0}}) {
        SCOPED_TRACE(std::to_string(c.recordLength) + " " + std::to_string(c.size));
        nvsim::FlashImage image = nvsim::FlashImage::Standard();
        const nvsim::ImageDescription description = ImageOf("boot-2.0.0", c.recordLength);
        image.writeSingleImage(2, description);
        const std::vector<uint8_t> record = nvsim::FlashImage::MetadataRecord(description, 0);
        ASSERT_EQ(record.size(), c.recordLength);
        // The block holds the fixed part at its end, the further bytes before it.
        const uint8_t *block = image.bytes().data() + image.partitionOffset(2);
        // The fixed part ends at 130932 + 140 = 131072. The further bytes start at 130792 whatever
        // their number, so the 60 of a 200-byte record stop at 130852 and leave a gap; a reader
        // that took the two pieces as adjacent would fail there.
        ASSERT_TRUE(std::equal(record.begin(), record.begin() + 140, block + 130932));
        ASSERT_TRUE(std::equal(record.begin() + 140, record.end(), block + 130792));

        nvsim::Device device(PhoneDescription(image));
        EXPECT_EQ(Calls(device, {Meta(2, c.size)}), Result(Meta(2, c.size), 0, Output(record, c.size)));
    }
}

TEST(MetadataSingleCopy, DamagedCopyGivesThePartitionReadFailure) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    nvsim::ImageDescription wrongDigest = ImageOf("boot-2.0.0", 140);
    wrongDigest.fault = nvsim::ImageFault::WrongDigest;
    image.writeSingleImage(1, wrongDigest);
    // 142 lies between the accepted lengths 140 and 280 but is not a multiple of four.
    image.writeSingleImage(3, ImageOf("boot-2.0.0", 142));  // the length rule of partition read
    nvsim::Device device(PhoneDescription(image));
    EXPECT_EQ(Calls(device, {Meta(1, 144), Meta(3, 144)}),
              "Flash_Partition_Read on partition 1 returns -1\n" + Result(Meta(1, 144), -1, Zeros(144)) +
                  "Flash_Partition_Read on partition 3 returns -1\n" + Result(Meta(3, 144), -1, Zeros(144)));
}

TEST(MetadataPair, RecordIsCopiedInOnePiece) {
    struct Case {
        uint32_t recordLength;
        uint32_t size;
    };
    for (const Case &c : {Case{144, 300}, Case{140, 144}, Case{280, 144}, Case{280, 280}, Case{280, 0}}) {
        SCOPED_TRACE(std::to_string(c.recordLength) + " " + std::to_string(c.size));
        nvsim::FlashImage image = nvsim::FlashImage::Standard();
        const nvsim::ImageDescription description = ImageOf("app-3.0.0", c.recordLength);
        image.writePairImage(8, description);
        nvsim::Device device(PhoneDescription(image));
        // MetadataRecord gets 1 here and 0 for a single copy; the expected bytes have to be built
        // with the value that matches the way the image was written.
        EXPECT_EQ(Calls(device, {Meta(8, c.size)}),
                  Result(Meta(8, c.size), 0, Output(nvsim::FlashImage::MetadataRecord(description, 1), c.size)));
    }
}

TEST(MetadataSettings, OnlyTheSoundnessOfTheBlockIsReported) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard();
    std::array<uint8_t, 32> damaged = nvtest::RecordBytes("0");
    // Inverting the whole byte makes it differ from the sound record whatever it held.
    damaged[28] ^= 0xff;
    image.setSettingsRecord(6, 110, damaged);
    nvsim::Device device(PhoneDescription(image));
    // Image 5 shows that success brings no record, just zeros, and image 6 that the -2 of the
    // partition read is passed on unchanged, where a damaged image copy gives -1.
    EXPECT_EQ(Calls(device, {Meta(5, 144), Meta(6, 144)}),
              Result(Meta(5, 144), 0, Zeros(144)) + "Flash_Partition_Read on partition 6 returns -2\n" +
                  Result(Meta(6, 144), -2, Zeros(144)));
}

TEST(MetadataRootFs, RecordsComeFromTheirItems) {
    nvsim::Device device(PhoneDescription());
    const std::vector<uint8_t> first = RootFsRecord(280, 280), second = RootFsRecord(180, 180);
    // Both records are stored before either is read, so items shared by the two by mistake would
    // show as wrong bytes below.
    ASSERT_EQ(Calls(device, {WriteBuffer(115, first), WriteBuffer(126, second)}),
              Result(WriteBuffer(115, first), 0) + Result(WriteBuffer(126, second), 0));
    EXPECT_EQ(Calls(device, {Meta(11, 280), Meta(11, 144), Meta(12, 300), Meta(12, 100), Meta(11, 0)}),
              Result(Meta(11, 280), 0, Hex(first)) + Result(Meta(11, 144), 0, Output(first, 144)) +
                  Result(Meta(12, 300), 0, Output(second, 300)) + Result(Meta(12, 100), 0, Output(second, 100)) +
                  Result(Meta(11, 0), 0, ""));
}

TEST(MetadataRootFs, LengthFieldOutsideTheRulesGivesMinusThree) {
    // 136 and 284 are multiples of four just outside 140 to 280, and 142 is inside but no multiple
    // of four. 4294967292 is a multiple of four that would be -4 as a signed number, so a signed
    // comparison against the upper limit alone would let it through.
    for (uint32_t lengthField : {0u, 136u, 139u, 142u, 284u, 4294967292u}) {
        SCOPED_TRACE(lengthField);
        nvsim::Device device(PhoneDescription());
        // The record keeps its 280 bytes for each length field, which leaves the field as the one
        // thing wrong with it.
        const std::vector<uint8_t> record = RootFsRecord(lengthField, 280);
        Calls(device, {WriteBuffer(126, record)});
        // Size 0 is refused as well: the stored length is judged even when no bytes are asked for.
        EXPECT_EQ(Calls(device, {Meta(12, 144), Meta(12, 0)}),
                  Result(Meta(12, 144), -3, Zeros(144)) + Result(Meta(12, 0), -3, ""));
    }
}

// Fewer than eight characters in the base item leave the missing bytes of
// the length field 0.
TEST(MetadataRootFs, ShortBaseItemGivesTheLengthOfWhatItHolds) {
    nvsim::Device device(PhoneDescription());
    // The empty item leaves a length of 0, hence -3. "8C" sets just the lowest byte, giving 140,
    // the smallest accepted length, and the eight bytes asked for are that length field and four
    // zeros.
    EXPECT_EQ(Calls(device, {"writecommit 115 ", Meta(11, 8), "writecommit 115 8C", Meta(11, 8)}),
              Result("writecommit 115 ", 0) + Result(Meta(11, 8), -3, Zeros(8)) + Result("writecommit 115 8C", 0) +
                  Result(Meta(11, 8), 0, "8c00000000000000"));
}

TEST(MetadataRootFs, UnreadableItems) {
    nvsim::Device device(PhoneDescription());
    const std::vector<uint8_t> record = RootFsRecord(280, 280);
    Calls(device, {WriteBuffer(115, record)});
    // Item 137 holds chunk 11, the first of the second run: the bytes from
    // 11 * 27 / 2 on stay 0 and the read counts as done.
    std::vector<uint8_t> firstRun(record.begin(), record.begin() + 148);
    // Eleven items of 27 hex digits make 297 digits, which is 148 whole bytes and one spare digit
    // that is dropped. Item 137 must be spoiled first, because once base item 115 is unreadable
    // the call gives -1 and no bytes. That -1 also differs from the -3 of a length that was read
    // but refused.
    EXPECT_EQ(Calls(device, {"write 137 00", Meta(11, 280), "write 115 00", Meta(11, 280)}),
              Result("write 137 00", 0) + Result(Meta(11, 280), 0, Output(firstRun, 280)) +
                  Result("write 115 00", 0) + Result(Meta(11, 280), -1, Zeros(280)));
}

TEST(MetadataImageNumber, NumbersOutsideTheTableAreRefused) {
    nvsim::Device device(PhoneDescription());
    // 9 and 10 fall between the accepted images 8 and 11, and 13 is the first after 12. -1 and
    // 2147483647 catch a range check that covers one end only.
    for (int image : {0, 9, 10, 13, 14, -1, 2147483647}) {
        SCOPED_TRACE(image);
        EXPECT_EQ(Calls(device, {Meta(image, 16)}), Result(Meta(image, 16), -4, Zeros(16)));
    }
}
