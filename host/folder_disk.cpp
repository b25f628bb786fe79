#include "host/folder_disk.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kestra {
namespace {

namespace fs = std::filesystem;

// Deep enough for a volume on a RAID on partitions; a tree that loops ends there.
constexpr int maxStackedDevices = 4;

std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The names a hypervisor gives the SCSI and ATA disks it makes up (QEMU and KVM, VMware, VirtualBox,
// Hyper-V, Google's): they say they rotate whatever lies under them.
bool namesVirtualDisk(const std::string& vendorAndModel) {
    std::string lower = vendorAndModel;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* word : {"qemu", "vmware", "vbox", "virtual", "msft", "google"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

bool rotatingDrive(fs::path block, int depth) {
    std::error_code error;
    // A partition's queue and drive are its disk's, the folder above it.
    if (fs::exists(block / "partition", error)) block = block.parent_path();
    const fs::path device = block / "device";
    if (!fs::exists(device, error)) {
        // A device the system makes of others (a volume, a RAID): it rotates where a disk under it does.
        if (depth >= maxStackedDevices) return false;
        for (const fs::directory_entry& slave : fs::directory_iterator(block / "slaves", error)) {
            const fs::path under = fs::canonical(slave.path(), error);
            if (!error && rotatingDrive(under, depth + 1)) return true;
        }
        return false;
    }
    if (firstLine(block / "queue" / "rotational") != "1") return false;
    // Only a SCSI disk (an ATA disk is one too, through libata) reports the flag from the drive; the others
    // take the kernel's default of rotating.
    const fs::path subsystem = fs::read_symlink(device / "subsystem", error);
    if (error || subsystem.filename() != "scsi") return false;
    return !namesVirtualDisk(firstLine(device / "vendor") + " " + firstLine(device / "model"));
}

} // namespace

bool onRotatingDrive(const std::string& sysRoot, unsigned major, unsigned minor) {
    std::error_code error;
    const fs::path block = fs::canonical(
        fs::path(sysRoot) / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)), error);
    return !error && rotatingDrive(block, 0);
}

int defaultJobsForDisk(const std::string& sysRoot, unsigned major, unsigned minor, int processors) {
    processors = std::max(processors, 1);
    return onRotatingDrive(sysRoot, major, minor) ? std::min(processors, rotatingDiskJobs) : processors;
}

} // namespace kestra
