#include "host/host_platform.h"
#include "run/run_driver.h"

int main(int, char** argv) {
    auto platform = kestra::makeHostPlatform(argv[0]);
    return kestra::runKestra(*platform);
}
