// The default job count from what a device tree says of the folder's disk: a fake tree in a temporary
// folder, shaped as the kernel shows virtio, Xen, NVMe, SCSI and ATA disks, partitions and volumes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/folder_disk.h"
#include "tests/host/host_test_support.h"

namespace kestra {
namespace {

namespace fs = std::filesystem;
using hosttest::TempFolder;
using hosttest::writeFile;

// One block device of the fake tree.
struct Disk {
    // Under devices/: the folder of the device that holds the disk ("" for one the system makes, a volume).
    std::string device;
    // Its bus, the name its subsystem link ends in.
    std::string subsystem;
    // The disk's name under the device's block/ folder (under devices/virtual/block/ without a device).
    std::string name;
    std::string number;
    std::string rotational;
    std::string vendor = {};
    std::string model = {};
    // Partitions of it: name and number.
    std::vector<std::pair<std::string, std::string>> partitions = {};
    // The folders (under devices/) of the devices it is made of.
    std::vector<std::string> slaves = {};
};

fs::path blockFolder(const Disk& disk) {
    return disk.device.empty() ? fs::path("devices/virtual/block") / disk.name
                               : fs::path("devices") / disk.device / "block" / disk.name;
}

void link(const fs::path& root, const fs::path& at, const fs::path& to) {
    fs::create_directories((root / at).parent_path());
    fs::create_directory_symlink(fs::relative(root / to, (root / at).parent_path()), root / at);
}

void addDisk(const fs::path& root, const Disk& disk) {
    const fs::path block = blockFolder(disk);
    fs::create_directories(root / block / "queue");
    writeFile(root / block / "queue" / "rotational", disk.rotational + "\n");
    link(root, fs::path("dev/block") / disk.number, block);
    if (!disk.device.empty()) {
        link(root, block / "device", fs::path("devices") / disk.device);
        link(root, fs::path("devices") / disk.device / "subsystem", fs::path("bus") / disk.subsystem);
        if (!disk.vendor.empty()) writeFile(root / "devices" / disk.device / "vendor", disk.vendor + "\n");
        if (!disk.model.empty()) writeFile(root / "devices" / disk.device / "model", disk.model + "\n");
    }
    for (const auto& [name, number] : disk.partitions) {
        fs::create_directories(root / block / name);
        writeFile(root / block / name / "partition", "1\n");
        link(root, fs::path("dev/block") / number, block / name);
    }
    for (const std::string& slave : disk.slaves)
        link(root, block / "slaves" / fs::path(slave).filename(), fs::path("devices") / slave);
}

const Disk virtioDisk{"pci0000:00/0000:00:02.0/virtio1", "virtio", "vda", "254:0", "1"};
const Disk xenDisk{"vbd-51712", "xen", "xvda", "202:0", "1"};
const Disk nvmeDrive{"pci0000:00/0000:00:04.0/nvme/nvme0", "nvme", "nvme0n1", "259:0", "0"};
const Disk ataDisk{"pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0",
                   "scsi",
                   "sda",
                   "8:0",
                   "1",
                   "ATA     ",
                   "WDC WD40EFRX-68N",
                   {{"sda1", "8:1"}}};
const Disk ataSolid{"pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0",
                    "scsi",
                    "sdb",
                    "8:16",
                    "0",
                    "ATA     ",
                    "Samsung SSD 860 "};
const Disk qemuScsiDisk{"pci0000:00/0000:00:05.0/virtio2/host2/target2:0:0/2:0:0:0",
                        "scsi",
                        "sdc",
                        "8:32",
                        "1",
                        "QEMU    ",
                        "QEMU HARDDISK   "};
const Disk hyperVDisk{
    "LNXSYSTM:00/VMBUS:00/host3/target3:0:0/3:0:0:0", "scsi", "sdd", "8:48", "1", "Msft    ", "Virtual Disk    "};
const Disk volumeOnAtaDisk{"", "", "dm-0", "253:0", "1", "", "", {}, {ataDisk.device + "/block/sda/sda1"}};
const Disk volumeOnVirtio{"", "", "dm-1", "253:1", "1", "", "", {}, {virtioDisk.device + "/block/vda"}};

TEST(FolderDisk, OnlyADriveThatReportsItRotatesTakesFewerJobsThanProcessors) {
    TempFolder sys;
    for (const Disk* disk : {&virtioDisk, &xenDisk, &nvmeDrive, &ataDisk, &ataSolid, &qemuScsiDisk, &hyperVDisk,
                             &volumeOnAtaDisk, &volumeOnVirtio})
        addDisk(sys.path(), *disk);
    struct Case {
        const char* name;
        unsigned major, minor;
        int processors;
        int jobs;
    };
    const Case cases[] = {
        {"a virtio disk, which says it rotates", 254, 0, 15, 15},
        {"a Xen disk, which says it rotates", 202, 0, 15, 15},
        {"an NVMe drive", 259, 0, 15, 15},
        {"an ATA disk that rotates", 8, 0, 15, rotatingDiskJobs},
        {"a partition of it", 8, 1, 15, rotatingDiskJobs},
        {"the disk that rotates, with two processors", 8, 1, 2, 2},
        {"an ATA solid-state drive", 8, 16, 15, 15},
        {"QEMU's SCSI disk, which says it rotates", 8, 32, 15, 15},
        {"Hyper-V's SCSI disk, which says it rotates", 8, 48, 15, 15},
        {"a volume on the rotating disk's partition", 253, 0, 15, rotatingDiskJobs},
        {"a volume on the virtio disk", 253, 1, 15, 15},
        {"a device the tree does not show (tmpfs)", 0, 45, 15, 15},
        {"nothing known of the processors", 8, 0, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(defaultJobsForDisk(sys.path(), c.major, c.minor, c.processors), c.jobs) << c.name;
}

} // namespace
} // namespace kestra
