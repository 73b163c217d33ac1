// computeSnapshotDiff on two snapshots of one page before and after a change, at several page sizes
// (the large page: 5,000 elements and 2,000 text lines), with time and peak heap per diff.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "bridge/snapshot_diff.hpp"

namespace {

// Heap accounting for the peak-memory counter: only while a measured run is in progress.
std::atomic<bool> gTracking{false};
std::atomic<std::int64_t> gLive{0}, gPeak{0};

void noteAlloc(void* p) {
  if (!gTracking.load(std::memory_order_relaxed) || p == nullptr) return;
  auto live = gLive.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
              static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {}
}
void noteFree(void* p) {
  if (gTracking.load(std::memory_order_relaxed) && p != nullptr)
    gLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  noteFree(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  noteFree(p);
  std::free(p);
}

namespace {

using corvane::bridge::snapshotDocument;
using corvane::bridge::snapshotElement;

struct PagePair {
  snapshotDocument before, after;
};

snapshotElement makeElement(std::mt19937& rng, std::size_t i, std::string_view tag) {
  snapshotElement e;
  e.Tag = std::string(tag);
  e.Role = tag == "a" ? "link" : tag == "input" ? "textbox" : "button";
  e.Name = "Element name number " + std::to_string(i) + " with some words";
  e.Text = (i % 3 == 0) ? "" : "Visible text of element " + std::to_string(i);
  e.Locator.Recommended = "#el-" + std::to_string(i);
  e.SelectorCandidates = {e.Locator.Recommended, "[data-id=\"" + std::to_string(i) + "\"]"};
  e.Visible = true;
  e.Disabled = (rng() % 10) == 0;
  if (tag == "input") e.ValuePreview = "value " + std::to_string(i);
  if (tag == "a") e.Href = "https://app.test/page/" + std::to_string(i);
  return e;
}

// n elements over the four groups and 2n/5 text lines; the after page drops 5 % of the elements,
// adds 5 %, changes 10 % and shuffles the rest, and rewrites 5 % of the text lines.
PagePair makePages(std::size_t n) {
  std::mt19937 rng(12345);
  PagePair p;
  auto& b = p.before;
  b.URL = "https://app.test/dashboard";
  b.Title = "Dashboard";
  const std::string_view tags[] = {"div", "a", "button", "input"};
  std::vector<snapshotElement>* groups[] = {&b.Interactive, &b.Links, &b.Buttons, &b.Inputs};
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t g = i % 8 < 4 ? 0 : i % 8 < 6 ? 1 : i % 8 < 7 ? 2 : 3;
    groups[g]->push_back(makeElement(rng, i, tags[g]));
  }
  const std::size_t lines = n * 2 / 5;
  for (std::size_t i = 0; i < lines; ++i)
    b.PageText += "Line " + std::to_string(i) + " of the page's visible text\n";
  for (std::size_t i = 0; i < n / 50; ++i)
    b.Headings.push_back({static_cast<double>(1 + i % 4), "Heading " + std::to_string(i)});
  for (std::size_t i = 0; i < std::max<std::size_t>(1, n / 500); ++i)
    b.Forms.push_back({"form-" + std::to_string(i), "", "/submit"});
  b.Viewport = {
      {"width", 1280.0}, {"height", 800.0}, {"scrollX", 0.0}, {"scrollY", 0.0}, {"devicePixelRatio", 2.0}};

  auto& a = p.after;
  a = b;
  a.Title = "Dashboard (updated)";
  a.Viewport["scrollY"] = 640.0;
  std::vector<snapshotElement>* afterGroups[] = {&a.Interactive, &a.Links, &a.Buttons, &a.Inputs};
  std::size_t next = n;
  for (std::size_t g = 0; g < 4; ++g) {
    auto& list = *afterGroups[g];
    std::vector<snapshotElement> kept;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto r = rng() % 100;
      if (r < 5) continue;  // removed
      if (r < 15) {
        list[i].Visible = false;
        list[i].Text += " (changed)";
      }
      kept.push_back(std::move(list[i]));
    }
    for (std::size_t i = 0; i < list.size() / 20; ++i) kept.push_back(makeElement(rng, next++, tags[g]));
    std::shuffle(kept.begin(), kept.end(), rng);
    list = std::move(kept);
  }
  a.PageText.clear();
  for (std::size_t i = 0; i < lines; ++i)
    a.PageText +=
        (rng() % 20 == 0 ? "Rewritten line " : "Line ") + std::to_string(i) + " of the page's visible text\n";
  a.Headings.push_back({2.0, "New section"});
  a.Forms.push_back({"form-new", "", "/search"});
  return p;
}

void BM_ComputeSnapshotDiff(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const PagePair pages = makePages(n);

  gLive = 0;
  gPeak = 0;
  gTracking = true;
  {
    auto r = corvane::bridge::computeSnapshotDiff(pages.before, pages.after);
    benchmark::DoNotOptimize(r);
  }
  gTracking = false;
  const double peakBytes = static_cast<double>(gPeak.load());

  for (auto _ : state) {
    auto r = corvane::bridge::computeSnapshotDiff(pages.before, pages.after);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(static_cast<std::int64_t>(n));
  state.counters["elements"] = static_cast<double>(n);
  state.counters["textLines"] = static_cast<double>(n * 2 / 5);
  state.counters["peakHeapKiB"] = peakBytes / 1024.0;
}
BENCHMARK(BM_ComputeSnapshotDiff)
    ->Arg(625)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

// The whole local answer of the diff tool at the large page: both objects decoded, diffed, the
// "after" object copied into the baseline store.
void BM_RunSnapshotDiff(benchmark::State& state) {
  const PagePair pages = makePages(static_cast<std::size_t>(state.range(0)));
  auto before = corvane::base::ParseJSON(*corvane::base::Encode(pages.before));
  auto after = corvane::base::ParseJSON(*corvane::base::Encode(pages.after));
  const corvane::base::Json args = {{"before", *before}, {"after", *after}};
  corvane::bridge::SnapshotBaselines store;
  for (auto _ : state) {
    auto r = store.runSnapshotDiff(args, "bench-session");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunSnapshotDiff)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
