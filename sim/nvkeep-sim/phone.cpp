// SPDX-License-Identifier: MIT
#include "phone.h"

#include <algorithm>

#include "flash_image.h"
#include "software_files.h"
#include "tiers.h"

namespace nvkeep_sim {

namespace {

namespace format = nvkeep::format;

// Indexed by pair, like rootfs and rootfsVersion in the description: entry 0 belongs to the first
// root file system, entry 1 to the second.
constexpr uint32_t kRootfsBase[2] = {format::kFirstRootFsBase, format::kSecondRootFsBase};

// Items 0..25 of a phone that passed its factory tests.
const char *const kNvdataItems[] = {
    "64", "0", "0", "0", "", "118", "112", "0", "0", "PASS", "0", "0", "0", "0",  // 0..13
    "0",                                                                          // 14 TEST_REQUEST
    "-2", "-1", "0", "1",                                                         // 15..18 microphones
    "192.168.1.10", "192.168.1.20", "3980,112", "3875,140",                       // 19..22
    "0", "0", "0",                                                                // 23..25
};
// NvdataFile uses the item number itself as the index, so a missing or extra value would shift
// every item after it. A wrong count stops the build here.
static_assert(sizeof kNvdataItems / sizeof kNvdataItems[0] == format::kNvdataLast, "one value per nvdata item");

// Values the boot loader keeps, equal to the factory area's.
const std::pair<const char *, const char *> kBootEnv[] = {
    {"kelmo_ID_LCD_GLASS", "GLASS_NKL43"}, {"ethaddr", "02:1a:2b:3c:4d:5e"}, {"kelmo_MODEL_NUM", "NK-7300"},
    {"kelmo_HW_VER", "V03"},               {"kelmo_GEN_VER", "1.2"},
};

// Deterministic filler for image data.
std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    // The same length and seed give the same bytes on every build, because unsigned arithmetic
    // wraps in a defined way. The low bits of such a generator repeat after short periods, so each
    // byte is taken from bits 16 to 23.
    std::vector<uint8_t> bytes(length);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

nvsim::ImageDescription Image(const std::string &version, size_t length, uint32_t seed) {
    nvsim::ImageDescription description;
    description.version = version;
    description.data = Pattern(length, seed);
    return description;
}

// The application's marker, relative to the root of its file system.
std::string Marker(Application application) {
    // The + 1 skips the leading slash of the marker's absolute path. The result serves as a key in
    // a UBI volume as it is, and BuildPhone puts the slash back for the running system. An empty
    // result means no application and must not be used as a path.
    if (application == Application::Sip) return nvkeep::kSipMarker + 1;
    if (application == Application::H323) return nvkeep::kH323Marker + 1;
    return "";
}

std::string NvdataFile(const PhoneDescription &phone) {
    std::string file;
    // Writes one record per item in the order of the numbers, with the standard value where the
    // description gives none. An item given as empty text counts as given and does not fall back
    // to the standard.
    for (uint32_t index = format::kNvdataFirst; index < format::kNvdataLast; ++index) {
        auto given = phone.items.find(index);
        auto record = nvsim::FlashImage::Record(given != phone.items.end() ? given->second : kNvdataItems[index]);
        file.append(record.begin(), record.end());
    }
    return file;
}

std::vector<uint8_t> FlashContent(const PhoneDescription &phone) {
    nvsim::FlashImage image = nvsim::FlashImage::Standard(phone.flashBlocks);
    // The images are written here again with this phone's versions; the
    // pair images pass over bad blocks as the factory programmer does.
    const uint32_t firstCopy = format::FirstPartitionOf(format::PartitionRole::kImageCopy);
    // Covers the partitions from the first image copy up to, but not including, the first settings
    // copy. Each gets the same data from seed 11, so the copies agree with one another.
    for (uint32_t partition = firstCopy; partition < format::FirstPartitionOf(format::PartitionRole::kSettingsCopy); ++partition)
        image.writeSingleImage(partition, Image(phone.singleVersion, 96 * 1024, 11));
    const uint32_t firstPair = format::FirstPartitionOf(format::PartitionRole::kPairImage);
    image.writePairImage(firstPair, Image(phone.pairVersion[0], 300 * 1024, 17), phone.badBlocks);
    image.writePairImage(firstPair + 1, Image(phone.pairVersion[1], 260 * 1024, 19), phone.badBlocks);
    for (int pair = 0; pair < 2; ++pair) {
        std::vector<uint8_t> record =
            nvsim::FlashImage::MetadataRecord(Image(phone.rootfsVersion[pair], 4096, 23 + pair), 1);
        // The same record goes into each settings partition, as do the items below, so that the
        // settings copies do not differ.
        for (uint32_t partition : format::kSettingsPartitions) image.setSettingsValue(partition, kRootfsBase[pair], record);
    }
    // Only settings and factory items belong in the flash. Items 0..25 pass both tests by and are
    // handled in NvdataFile.
    for (const auto &item : phone.items) {
        if (item.first >= format::kSettingsFirst && item.first < format::kSettingsLast)
            for (uint32_t partition : format::kSettingsPartitions) image.setSettingsItem(partition, item.first, item.second);
        if (item.first >= format::kFactoryFirst) image.setFactoryItem(item.first, item.second);
    }
    return image.bytes();
}

}  // namespace

// Collects everything Device::Create needs in one value: flash, files, boot environment and the
// two UBI volumes. Standard content is filled in first and the description's own entries follow,
// so that they win.
nvsim::DeviceDescription BuildPhone(const PhoneDescription &phone) {
    nvsim::DeviceDescription description;

    nvsim::FlashDescription flash;
    flash.image = FlashContent(phone);
    // The list is used twice: FlashContent lays the pair images around these blocks, and here the
    // device is told that they are bad. The two must be the same list, or the images would not lie
    // where the bad blocks call for.
    flash.badBlocks = phone.badBlocks;
    description.flash = flash;

    if (phone.nvdataFile) description.files[nvkeep::kNvdataFilePath] = {NvdataFile(phone), 0640};

    if (phone.standardBootEnv)
        for (const auto &variable : kBootEnv) description.bootEnv[variable.first] = std::string(variable.second) + "\n";
    // Runs after the standard variables, so a given value replaces the standard one of the same
    // name. Each value is stored with a newline at its end.
    for (const auto &variable : phone.bootEnv) description.bootEnv[variable.first] = variable.second + "\n";

    // The two root file systems as UBI volumes, and the running one's marker.
    std::map<std::string, std::string> *volumes[2] = {&description.ubi0, &description.ubi1};
    for (int pair = 0; pair < 2; ++pair) {
        // Without an application the volume gets no marker but still has its etc/version.
        std::string marker = Marker(phone.rootfs[pair]);
        if (!marker.empty()) (*volumes[pair])[marker] = "MIB library of pair " + std::to_string(pair) + "\n";
        (*volumes[pair])["etc/version"] = phone.rootfsVersion[pair] + "\n";
    }
    std::string running = Marker(phone.running);
    if (!running.empty()) description.files["/" + running] = {"MIB library of the running system\n", 0644};

    // Application-data metadata: a 144-byte record, version text at byte 12.
    nvsim::ImageDescription appdata = Image(phone.appdataVersion, 1024, 29);
    // Has to be set before MetadataRecord is called, since the record is built from this
    // description.
    appdata.recordLength = 144;
    std::vector<uint8_t> record = nvsim::FlashImage::MetadataRecord(appdata, 0);
    description.files[nvkeep::kAppMetadataPath] = {std::string(record.begin(), record.end()), 0644};

    // Last on purpose: a file given in the description replaces a generated one at the same path,
    // such as the marker of the running system.
    for (const auto &file : phone.files) description.files[file.first] = {file.second, 0644};
    return description;
}

}  // namespace nvkeep_sim
