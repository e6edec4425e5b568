#include "common/defaultsettings.h"

#include <cstring>

// The client's keys are only stored; they are text to this program.
const DefaultSetting DEFAULT_SETTINGS[] = {
    // Client only.
    {"wanted_fps", "30", SETTING_TEXT},
    {"fps_max", "60", SETTING_TEXT},
    {"viewing_range_nodes_max", "300", SETTING_TEXT},
    {"viewing_range_nodes_min", "35", SETTING_TEXT},
    {"screenW", "800", SETTING_TEXT},
    {"screenH", "600", SETTING_TEXT},
    {"host_game", "", SETTING_TEXT},
    // Empty means that no port is given.
    {"port", "", SETTING_UINT16},
    {"address", "", SETTING_TEXT},
    {"name", "", SETTING_TEXT},
    {"random_input", "false", SETTING_TEXT},
    {"client_delete_unused_sectors_timeout", "1200", SETTING_TEXT},
    {"enable_fog", "true", SETTING_TEXT},

    {"creative_mode", "false", SETTING_BOOL},

    // Terrain generation.
    {"heightmap_blocksize", "32", SETTING_UINT16},
    {"height_randmax", "constant 45.0", SETTING_TEXT},
    {"height_randfactor", "constant 0.6", SETTING_TEXT},
    {"height_base", "linear 0 0 0", SETTING_TEXT},
    {"plants_amount", "1.0", SETTING_FLOAT},
    {"ravines_amount", "1.0", SETTING_FLOAT},
    {"coal_amount", "1.0", SETTING_FLOAT},

    // Server.
    {"objectdata_interval", "0.2", SETTING_FLOAT},
    {"active_object_range", "2", SETTING_INT16},
    {"max_simultaneous_block_sends_per_client", "1", SETTING_UINT16},
    {"max_simultaneous_block_sends_server_total", "4", SETTING_INT32},
    // The most bytes a second of block data for all clients together while the windows adapt; 0: no bound.
    {"max_block_send_rate", "12500000", SETTING_INT32},
    {"disable_water_climb", "true", SETTING_BOOL},
    {"endless_water", "true", SETTING_BOOL},
    {"max_block_send_distance", "5", SETTING_INT16},
    {"max_block_generate_distance", "4", SETTING_INT16},
    {"time_send_interval", "20", SETTING_FLOAT},
    {"time_speed", "96", SETTING_FLOAT},
    {"server_unload_unused_sectors_timeout", "60", SETTING_FLOAT},
    {"server_map_save_interval", "60", SETTING_FLOAT},
    {"full_block_send_enable_min_time_from_building", "2.0", SETTING_FLOAT},
    // The local IPv4 address the server listens on; empty: every address.
    {"bind_address", "", SETTING_TEXT},

    // Operators.
    {"max_players", "0", SETTING_UINT16},
    {"metrics_address", "", SETTING_TEXT},
    {"control_socket", "", SETTING_TEXT},
    // A tile directory (cubeyard-mapper --tiles) that the metrics endpoint serves as the web map.
    {"webmap_directory", "", SETTING_TEXT},
    // Where the world is kept: "files" (the map directory) or "postgresql" (the database of map_postgresql).
    {"map_backend", "files", SETTING_TEXT},
    // A libpq connection string; empty: libpq's defaults and its environment variables.
    {"map_postgresql", "", SETTING_TEXT},
};

const size_t DEFAULT_SETTING_COUNT = sizeof(DEFAULT_SETTINGS) / sizeof(DEFAULT_SETTINGS[0]);

const DefaultSetting *findDefaultSetting(const char *name) {
    for (size_t i = 0; i < DEFAULT_SETTING_COUNT; i++)
        if (strcmp(DEFAULT_SETTINGS[i].name, name) == 0)
            return &DEFAULT_SETTINGS[i];
    return nullptr;
}

void set_default_settings(Settings &settings) {
    for (size_t i = 0; i < DEFAULT_SETTING_COUNT; i++)
        settings.setDefaultValue(DEFAULT_SETTINGS[i].name, DEFAULT_SETTINGS[i].value);
}
