// Lookup and serving costs of the embedded asset table: a hit and a miss in a
// table of front-end size (one SipHash, one pair, one comparison whatever the
// size), and a whole request, which is dominated by decompression.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "desktop/frontend/assets/asset_request.h"
#include "desktop/frontend/assets/generator/table_builder.h"
#include "desktop/frontend/assets/test_asset_table.h"

namespace korvel::frontend_assets {
namespace {

// A table of `n` small scripts with hashed names, as a bundler writes them.
struct SyntheticTable {
  std::unique_ptr<asset_generator::BuiltTable> built;
  std::unique_ptr<asset_generator::TableView> view;
  std::vector<std::string> keys;

  explicit SyntheticTable(std::size_t n) {
    std::vector<asset_generator::DistFile> files;
    for (std::size_t i = 0; i < n; ++i) {
      keys.push_back(fmt::format("/assets/page-{:08x}.js", i * 2654435761u));
      files.push_back({keys.back(), fmt::format("export const n = {};\n", i)});
    }
    auto b = asset_generator::build_table(files, {.quality = 1});
    built = std::make_unique<asset_generator::BuiltTable>(std::move(*b));
    view = std::make_unique<asset_generator::TableView>(*built);
  }
};

void BM_FindHit(benchmark::State& state) {
  SyntheticTable t(static_cast<std::size_t>(state.range(0)));
  AssetTable table = t.view->table();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.assets.find(t.keys[i++ % t.keys.size()]));
  }
}
BENCHMARK(BM_FindHit)->Arg(16)->Arg(717)->Arg(10000);

void BM_FindMiss(benchmark::State& state) {
  SyntheticTable t(static_cast<std::size_t>(state.range(0)));
  AssetTable table = t.view->table();
  for (auto _ : state) benchmark::DoNotOptimize(table.assets.find("/projects/abc/index.html"));
}
BENCHMARK(BM_FindMiss)->Arg(717);

void BM_GetPage(benchmark::State& state) {
  EmbeddedAssets assets(test_asset_table());
  for (auto _ : state) benchmark::DoNotOptimize(assets.get("/index.html"));
}
BENCHMARK(BM_GetPage);

void BM_ServeClientRoute(benchmark::State& state) {
  EmbeddedAssets assets(test_asset_table());
  for (auto _ : state) {
    benchmark::DoNotOptimize(serve_asset_request(assets, "korvel-app://localhost/projects/abc",
                                                 "korvel-app://localhost", "http://localhost"));
  }
}
BENCHMARK(BM_ServeClientRoute);

}  // namespace
}  // namespace korvel::frontend_assets

BENCHMARK_MAIN();
