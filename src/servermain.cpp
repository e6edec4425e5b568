#include "common/debug.h"
#include "items/materials.h"

int main(int argc, char *argv[]) {
    debugstreams_init(false, "debug.txt");
    debug_stacks_init();
    DSTACK("int main(int, char**)");
    initializeMaterialProperties();
    debugstreams_deinit();
    return 0;
}
