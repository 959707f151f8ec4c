// SPDX-License-Identifier: MIT
// What a simulated phone is made of, and the text format that describes it.
//
// A description is a text of "key = value" lines; blank lines and lines
// starting with # are ignored. Values run to the end of the line, without
// the blanks around them; \n, \t, \\ and \xHH stand for those bytes (\x20
// for a blank at either end). Every key is optional: what a description
// does not say, the standard phone has.
//
//   flash.blocks = 64          erase blocks of 128 KiB (40..1024)
//   flash.bad = 12, 30         blocks that are bad from the factory (repeatable)
//   item.N = TEXT              item N in its medium: 0..25 the nvdata file,
//                              100..162 all three settings blocks, 200..296
//                              the factory area (item.292 = 1: production mode)
//   nvdata = yes|no            whether the nvdata file exists
//   env.NAME = TEXT            a boot environment variable (fw_printenv prints
//                              TEXT and a line end)
//   env = none                 start from an empty boot environment
//   file./PATH = TEXT          a file on the phone (not under /bin, /lib*,
//                              /usr, /etc, /dev, /proc, /sys, /sim)
//   running = sip|h323|none    application of the running root file system
//   rootfs.0 = sip|h323|none   application in UBI volume 0 (pair 0), and
//   rootfs.1 = ...             volume 1 (pair 1)
//   version.single = TEXT      version of the three single-block image copies
//   version.pair0 = TEXT       version of the pair images (partitions 7, 8)
//   version.pair1 = TEXT
//   version.rootfs0 = TEXT     version of the root file systems (kept in items)
//   version.rootfs1 = TEXT
//   version.appdata = TEXT     version in /KelmoDir/application-data/.metadata
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nvkeep_sim {

enum class Application { Sip, H323, None };

struct PhoneDescription {
    uint32_t flashBlocks = 64;
    std::vector<uint32_t> badBlocks;
    std::map<uint32_t, std::string> items;  // overrides of the standard values
    bool nvdataFile = true;
    bool standardBootEnv = true;
    std::map<std::string, std::string> bootEnv;  // variable -> value (no line end)
    std::map<std::string, std::string> files;    // device path -> content
    Application running = Application::Sip;
    Application rootfs[2] = {Application::Sip, Application::H323};
    std::string singleVersion = "boot-1.0.3";
    std::string pairVersion[2] = {"app-2.4.1", "app-2.3.9"};
    std::string rootfsVersion[2] = {"rfs-2.4.1+", "rfs-2.3.9"};
    std::string appdataVersion = "appdata-2.4.1";
};

// Parses a description; throws std::invalid_argument naming the line.
PhoneDescription ParseDescription(const std::string &text);

}  // namespace nvkeep_sim
