// SPDX-License-Identifier: MIT
#include "store_check.h"

#include <vector>

#include "image_check.h"
#include "nvkeep.h"

namespace nvkeep_tool {

namespace {

constexpr uint32_t kRecordSize = 32;  // 28 bytes of text, then the checksum
constexpr uint32_t kFactoryAreaOffset = 65536;
constexpr uint32_t kOperationalMode = 292;  // NVKEEP_OPERATIONAL_MODE
constexpr uint32_t kRawChecksumOffset = 16384;
constexpr uint32_t kRawDataOffset = 16416;

uint32_t Word(const uint8_t *bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

uint32_t Checksum(const uint8_t *bytes, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;  // CRC-32, reflected, no final complement
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

bool RecordSound(const uint8_t *record) { return Word(record + 28) == Checksum(record, 28); }

bool RecordsSound(const uint8_t *records, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (!RecordSound(records + i * kRecordSize)) return false;
    return true;
}

}  // namespace

bool FactoryRecordsSound(const uint8_t *block) {
    return RecordsSound(block + kFactoryAreaOffset, kFactoryLast - kFactoryFirst);
}

bool ProductionModeByRecord(const uint8_t *block) {
    const uint8_t *record = block + kFactoryAreaOffset + (kOperationalMode - kFactoryFirst) * kRecordSize;
    return !RecordSound(record) || record[0] != '0';
}

bool InProductionMode(Context &ctx) {
    std::vector<uint8_t> block(kEraseBlock);
    int result = ctx.library.run([&] { return Flash_Partition_Read(0, block.data(), kEraseBlock); });
    return result != 0 || ProductionModeByRecord(block.data());
}

bool SettingsCopyWhole(const uint8_t *block) {
    return RecordsSound(block, kSettingsLast - kSettingsFirst) &&
           Word(block + kRawChecksumOffset) == Checksum(block + kRawDataOffset, kEraseBlock - kRawDataOffset);
}

}  // namespace nvkeep_tool
