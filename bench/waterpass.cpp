// The server's periodic water pass at the spawn of a new world: the blocks around the spawn are emerged as
// the emerge thread does for clients there (generation, water pressure settled, which leaves the sources
// of new seas active, lighting), then passes run one after the other as the server runs them every
// 0.25 s: the flow of the active set within the time limit, then the relighting of the modified blocks.
// Measured in the thread's own CPU time per pass. Seeds 2 and 3 have sea near the spawn; a radius of 6
// blocks stands for many players spread around it.
//
// With the server's limit (50 ms, endless water being the default) a pass stops when its time is up;
// with a limit that is never reached (60 s) every pass does all its work, so that the figures compare
// the same work. Counters per pass: pass_ms (flow and lighting), flow_ms, light_ms, the nodes changed,
// the blocks modified, the passes that reached the limit (hit_limit), and the active positions left after
// the last pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "world/waterpass_scene.h"

namespace {

const int PASSES = 8;

// One pass, timed in its two parts; the blocks it changed are left in modified. Not inlined, so that a
// profile can be limited to it (valgrind --tool=callgrind --toggle-collect='*timedPass*').
__attribute__((noinline)) void timedPass(WaterScene &scene, u32 timelimit, std::ostream &log,
                                         std::map<v3s16, MapBlock *> &modified, double &flow_s, double &light_s) {
    double t0 = EmergePhases::now();
    flowActiveWater(scene.map.get(), scene.active, g_settings.getBool("disable_water_climb"), timelimit,
                    scene.next_start, modified, log);
    double t1 = EmergePhases::now();
    std::map<v3s16, MapBlock *> lit;
    scene.map->updateLighting(modified, lit);
    double t2 = EmergePhases::now();
    modified.insert(lit.begin(), lit.end());
    flow_s = t1 - t0;
    light_s = t2 - t1;
}

void BM_WaterPassAtSpawn(benchmark::State &state) {
    const unsigned seed = (unsigned)state.range(0);
    const s16 radius = (s16)state.range(1);
    const u32 timelimit = (u32)state.range(2);
    double flow_s = 0, light_s = 0, max_pass_s = 0;
    u64 nodes = 0, blocks = 0, limited = 0, passes = 0, active_left = 0, active_first = 0;
    for (auto _ : state) {
        state.PauseTiming();
        WaterScene scene;
        makeWaterScene(scene, seed, radius);
        active_first += scene.active.size();
        srand(12345);
        std::ostringstream log;
        for (int pass = 0; pass < PASSES && !scene.active.empty(); pass++) {
            std::vector<MapNode> before = sceneNodes(scene);
            std::map<v3s16, MapBlock *> modified;
            double flow = 0, light = 0;
            state.ResumeTiming();
            timedPass(scene, timelimit, log, modified, flow, light);
            state.PauseTiming();
            flow_s += flow;
            light_s += light;
            max_pass_s = std::max(max_pass_s, flow + light);
            limited += flow * 1000 >= timelimit;
            blocks += modified.size();
            nodes += changedNodes(before, sceneNodes(scene));
            passes++;
        }
        active_left += scene.active.size();
        state.ResumeTiming();
    }
    const double p = passes > 0 ? (double)passes : 1;
    const double it = (double)state.iterations();
    state.counters["pass_ms"] = (flow_s + light_s) * 1000 / p;
    state.counters["max_pass_ms"] = max_pass_s * 1000;
    state.counters["flow_ms"] = flow_s * 1000 / p;
    state.counters["light_ms"] = light_s * 1000 / p;
    state.counters["nodes_changed"] = nodes / p;
    state.counters["blocks"] = blocks / p;
    state.counters["hit_limit"] = limited / p;
    state.counters["passes"] = p / it;
    state.counters["active_first"] = active_first / it;
    state.counters["active_left"] = active_left / it;
}

} // namespace

// Seed, radius in blocks, time limit in ms.
BENCHMARK(BM_WaterPassAtSpawn)
    ->Args({1, 4, 60000})
    ->Args({3, 4, 60000})
    ->Args({1, 4, 50})
    ->Args({3, 4, 50})
    ->Args({2, 6, 60000})
    ->Args({3, 6, 60000})
    ->Args({3, 6, 50})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
