// Whole-program benchmarks of the desktop shell, run on the real program under Xvfb (test build):
//   round trip   1,000 sequential calls from the page, timed in the page, for a main-thread
//                command (log_message) and a runtime task with a database read
//                (get_eula_acceptance): the mean, and p50/p99 over groups of 10 consecutive calls
//                (WebKit rounds performance.now() to whole milliseconds, too coarse for single
//                calls);
//   channel      64 KiB binary messages into the page (MB/s), received as Uint8Array;
//   start        process start to the first answered command (ms), measured by the test build's
//                document-start probe, which calls a command before any page code runs: the
//                median of five starts, with the fastest and the slowest.
// Each benchmark runs one iteration (the page does the repetitions) and reports counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/e2e.hpp"

namespace {

using bc::test::e2e::App;
using bc::test::e2e::Json;

App& app() {
  static std::unique_ptr<App> instance = std::make_unique<App>();
  return *instance;
}

void round_trip(benchmark::State& state, const char* command, Json args) {
  for (auto _ : state) {
    const Json r = app().execute_async(R"JS(
      const [cmd, args, n, done] = arguments;
      const group = 10, times = [];
      (async () => {
        const start = performance.now();
        for (let i = 0; i < n; i += group) {
          const t0 = performance.now();
          for (let k = 0; k < group; k++) await window.webkit.messageHandlers.bridge.postMessage({cmd, args});
          times.push((performance.now() - t0) / group);
        }
        const mean = (performance.now() - start) / n;
        times.sort((a, b) => a - b);
        const at = (q) => times[Math.min(times.length - 1, Math.floor(times.length * q))];
        done({p50: at(0.5), p99: at(0.99), mean});
      })().catch((e) => done({error: String(e)}));)JS",
                                       Json::array({command, args, 1000}));
    if (!r.contains("p50")) {
      state.SkipWithError(r.dump().c_str());
      return;
    }
    state.counters["p50_us"] = r["p50"].get<double>() * 1000;
    state.counters["p99_us"] = r["p99"].get<double>() * 1000;
    state.counters["mean_us"] = r["mean"].get<double>() * 1000;
  }
}

void BM_RoundTripMainThread(benchmark::State& state) {
  round_trip(state, "log_message", {{"level", "info"}, {"message", "bench"}});
}
BENCHMARK(BM_RoundTripMainThread)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RoundTripTask(benchmark::State& state) { round_trip(state, "get_eula_acceptance", Json::object()); }
BENCHMARK(BM_RoundTripTask)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChannelThroughput64KiB(benchmark::State& state) {
  constexpr int kCount = 512, kSize = 64 * 1024;
  for (auto _ : state) {
    const Json r = app().execute_async(R"JS(
      const [count, size, done] = arguments;
      let bytes = 0, messages = 0, sum = 0;
      window.__bcChannel = (id, m) => { bytes += m.length; messages++; sum += m[m.length - 1]; };
      const t0 = performance.now();
      window.webkit.messageHandlers.bridge.postMessage({cmd: '__test_stream', args: {count, size, channel: 1}})
        .then(() => done({ms: performance.now() - t0, bytes, messages, sum}), (e) => done({error: String(e)}));)JS",
                                       Json::array({kCount, kSize}));
    if (!r.contains("ms") || r["bytes"].get<double>() != double(kCount) * kSize) {
      state.SkipWithError(r.dump().c_str());
      return;
    }
    state.counters["MB_per_s"] = r["bytes"].get<double>() / 1e6 / (r["ms"].get<double>() / 1000);
    state.counters["ms_total"] = r["ms"].get<double>();
  }
}
BENCHMARK(BM_ChannelThroughput64KiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StartToFirstCommand(benchmark::State& state) {
  std::vector<double> runs;
  for (auto _ : state) {
    // A fresh process each time (the first one has created the database already, like a normal
    // second start).
    App fresh;
    const Json probe = fresh.execute("return window.__bcStartProbe || null;");
    if (!probe.is_object() || !probe.contains("answeredAt")) {
      state.SkipWithError(probe.dump().c_str());
      return;
    }
    runs.push_back(probe["answeredAt"].get<double>() - fresh.spawned_at_ms());
    fresh.stop();
  }
  // The median start: one slow or quick start of a busy machine does not decide the figure.
  std::sort(runs.begin(), runs.end());
  const std::size_t n = runs.size();
  state.counters["start_to_first_answer_ms"] = n % 2 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
  state.counters["fastest_ms"] = runs.front();
  state.counters["slowest_ms"] = runs.back();
}
BENCHMARK(BM_StartToFirstCommand)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
