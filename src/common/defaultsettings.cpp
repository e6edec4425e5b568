#include "common/defaultsettings.h"

#include "common/settings.h"

void set_default_settings(Settings &settings) {
    // Client only.
    settings.setDefaultValue("wanted_fps", "30");
    settings.setDefaultValue("fps_max", "60");
    settings.setDefaultValue("viewing_range_nodes_max", "300");
    settings.setDefaultValue("viewing_range_nodes_min", "35");
    settings.setDefaultValue("screenW", "800");
    settings.setDefaultValue("screenH", "600");
    settings.setDefaultValue("host_game", "");
    // Empty means that no port is given.
    settings.setDefaultValue("port", "");
    settings.setDefaultValue("address", "");
    settings.setDefaultValue("name", "");
    settings.setDefaultValue("random_input", "false");
    settings.setDefaultValue("client_delete_unused_sectors_timeout", "1200");
    settings.setDefaultValue("enable_fog", "true");

    settings.setDefaultValue("creative_mode", "false");

    // Terrain generation.
    settings.setDefaultValue("heightmap_blocksize", "32");
    settings.setDefaultValue("height_randmax", "constant 45.0");
    settings.setDefaultValue("height_randfactor", "constant 0.6");
    settings.setDefaultValue("height_base", "linear 0 0 0");
    settings.setDefaultValue("plants_amount", "1.0");
    settings.setDefaultValue("ravines_amount", "1.0");
    settings.setDefaultValue("coal_amount", "1.0");

    // Server.
    settings.setDefaultValue("objectdata_interval", "0.2");
    settings.setDefaultValue("active_object_range", "2");
    settings.setDefaultValue("max_simultaneous_block_sends_per_client", "1");
    settings.setDefaultValue("max_simultaneous_block_sends_server_total", "4");
    settings.setDefaultValue("disable_water_climb", "true");
    settings.setDefaultValue("endless_water", "true");
    settings.setDefaultValue("max_block_send_distance", "5");
    settings.setDefaultValue("max_block_generate_distance", "4");
    settings.setDefaultValue("time_send_interval", "20");
    settings.setDefaultValue("time_speed", "96");
    settings.setDefaultValue("server_unload_unused_sectors_timeout", "60");
    settings.setDefaultValue("server_map_save_interval", "60");
    settings.setDefaultValue("full_block_send_enable_min_time_from_building", "2.0");

    // Operators.
    settings.setDefaultValue("max_players", "0");
    settings.setDefaultValue("metrics_address", "");
    settings.setDefaultValue("control_socket", "");
}
