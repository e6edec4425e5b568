// Feeds arbitrary bytes to the configuration file reader and then to the start-up check of its values, the
// way the server reads its configuration: every value that the check keeps must read as its setting's
// type, and every setting must still be readable by its typed getter afterwards.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "common/debug.h"
#include "common/defaultsettings.h"
#include "common/settings.h"
#include "common/settingscheck.h"
#include "net/socket.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// The configuration file of one run: an in-memory file, opened by the reader through its /proc name.
int g_config_fd = -1;

std::string configPath() {
    return "/proc/self/fd/" + std::to_string(g_config_fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        // The reader logs every line; keep the fuzzer's output readable.
        g_debugstreams[0] = nullptr;
        return true;
    }();
    (void)quiet;
    std::string text(reinterpret_cast<const char *>(data), size);
    if (g_config_fd < 0)
        g_config_fd = memfd_create("fuzz_settings.conf", MFD_CLOEXEC);
    if (g_config_fd < 0 || ftruncate(g_config_fd, 0) != 0 ||
        pwrite(g_config_fd, text.data(), text.size(), 0) != (ssize_t)text.size())
        return 0;
    Settings settings;
    set_default_settings(settings);
    check(settings.readConfigFile(configPath().c_str()));
    std::ostringstream log;
    checkSettings(settings, log);
    for (size_t i = 0; i < DEFAULT_SETTING_COUNT; i++) {
        const DefaultSetting &d = DEFAULT_SETTINGS[i];
        std::string value = settings.get(d.name);
        check(value.find_first_not_of(" \t") == std::string::npos || settingValueParses(d.type, value));
        settings.getFloat(d.name);
        settings.getInt32(d.name);
        settings.getBool(d.name);
    }
    u32 address;
    parseIPv4Address(settings.get("bind_address"), address);
    return 0;
}
