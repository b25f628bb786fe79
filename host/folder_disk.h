#pragma once
// How many archives a batch works on side by side by default, from what the system's device tree says of
// the disk a folder is on.

#include <string>

namespace kestra {

// The most archives side by side by default on a disk that really rotates: more only queue up for its arm,
// while a few let their flushes share the file system's journal commits.
inline constexpr int rotatingDiskJobs = 4;

// True when the device tree under sysRoot ("/sys" on a running system) shows the block device
// major:minor, or a disk under it, to be a drive that itself reports a rotating disk: a SCSI or ATA disk
// that says it rotates and is no virtual machine's. A virtual disk (virtio, Xen, a hypervisor's SCSI disk),
// an NVMe or flash drive, and a device the tree does not show, are not.
bool onRotatingDrive(const std::string& sysRoot, unsigned major, unsigned minor);

// The default for a folder on that device, with processors this process may run on: one job per processor,
// at most rotatingDiskJobs on a rotating drive.
int defaultJobsForDisk(const std::string& sysRoot, unsigned major, unsigned minor, int processors);

} // namespace kestra
