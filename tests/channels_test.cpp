/*
 * Checks the library's channel list through its C interface: the first build under contention,
 * walks under a mask of plans, counts, and conversions between channel number and frequency. The
 * expected order is computed here from a separate table of ranges, with frequencies rounded down
 * to a multiple of 62500 Hz and stably sorted, then compared entry by entry with the list the
 * library links together. Tables of named cases drive the counts, conversions and plan names, and
 * the walks go through one helper that returns the library's own entry pointers. One test must see
 * the list before anything else has used it, so its place in the file matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "channels/channel_maps.h"
#include "lumatuner.h"
#include "support/allocation_count.h"

namespace {

constexpr uint32_t kBcast = LUMATUNER_CHANNEL_MAP_US_BCAST;
constexpr uint32_t kCable = LUMATUNER_CHANNEL_MAP_US_CABLE;
constexpr uint32_t kHrc = LUMATUNER_CHANNEL_MAP_US_HRC;
constexpr uint32_t kIrc = LUMATUNER_CHANNEL_MAP_US_IRC;
constexpr uint32_t kUk = LUMATUNER_CHANNEL_MAP_UK_BCAST;
constexpr uint32_t kNz = LUMATUNER_CHANNEL_MAP_NZ_BCAST;
// The six plans hold 68 + 3 * 136 + 48 + 38 = 562 entries, the total expected for this mask. A bit
// outside it, such as 64, selects nothing, so a mask of 0xFFFFFFFF has to count the same as kAll.
constexpr uint32_t kAll = kBcast | kCable | kHrc | kIrc | kUk | kNz;

// Collects the entries that mask selects, in list order. The same mask goes to both calls because
// next filters too; a different one there would change the selection midway. The vector holds the
// library's pointers, not copies, so a test can compare identity as well as content.
std::vector<const lumatuner_channel_entry_t *> walk(uint32_t mask) {
  std::vector<const lumatuner_channel_entry_t *> out;
  for (auto *e = lumatuner_channel_list_first(mask); e;
       e = lumatuner_channel_list_next(mask, e))
    out.push_back(e);
  return out;
}

// Kept first: when the whole binary runs, this is the process's first use
// of the list, as it is when ctest runs it alone.
TEST(ChannelListFirstUse, ConcurrentFirstCallsBuildOneList) {
  constexpr int kThreads = 8;
  // ready and go form a starting gate: a thread reports in, then spins until go is set, and go is
  // set once all eight have reported. Without it the first thread could finish building the list
  // before the last one had started, and the calls would not overlap.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Both vectors have their full size before a thread starts, so they never reallocate, and a
  // thread writes only its own index. That is why the results need no lock.
  std::vector<const lumatuner_channel_entry_t *> firsts(kThreads);
  std::vector<uint32_t> counts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // i is captured by value since the loop goes on changing it. The other objects are captured by
    // reference and outlive the threads, which are joined further down.
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      firsts[i] = lumatuner_channel_list_first(kAll);
      counts[i] = lumatuner_channel_list_total_count(kAll);
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  // Joining makes the threads' writes to firsts and counts visible here, so the checks must stay
  // after it.
  for (auto &t : threads) t.join();
  for (int i = 0; i < kThreads; i++) {
    ASSERT_NE(firsts[i], nullptr);
    // An equal first pointer shows that the threads share one list; two racing builds could give
    // equal counts and still hand out different entries.
    EXPECT_EQ(firsts[i], firsts[0]);
    EXPECT_EQ(counts[i], 562u);
  }
}

// total counts entries, frequencies counts distinct values among them. The two differ as soon as
// plans in the mask share a frequency.
struct CountCase {
  const char *name;
  uint32_t mask;
  uint32_t total;
  uint32_t frequencies;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class CountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountTest, CountsEntriesAndDistinctFrequencies) {
  const CountCase &c = GetParam();
  EXPECT_EQ(lumatuner_channel_list_total_count(c.mask), c.total);
  EXPECT_EQ(lumatuner_channel_list_frequency_count(c.mask), c.frequencies);
  EXPECT_EQ(walk(c.mask).size(), c.total);
}

// The nz-bcast frequencies, 506 to 802 MHz in steps of 8, lie wholly inside uk-bcast's 474 to 850
// MHz, so 48 + 38 = 86 entries have 48 distinct frequencies. Cable and irc differ, after rounding,
// only at channels 5 and 6, which gives 136 + 2 values, and hrc adds 136 of its own: 274. The case
// names use underscores since GoogleTest allows no dash in a test name.
INSTANTIATE_TEST_SUITE_P(
    Masks, CountTest,
    ::testing::Values(
        CountCase{"us_bcast", kBcast, 68, 68},
        CountCase{"us_cable", kCable, 136, 136},
        CountCase{"us_hrc", kHrc, 136, 136},
        CountCase{"us_irc", kIrc, 136, 136}, CountCase{"uk_bcast", kUk, 48, 48},
        CountCase{"nz_bcast", kNz, 38, 38},
        CountCase{"all_six", kAll, 562, 378},
        CountCase{"cable_hrc_irc", kCable | kHrc | kIrc, 408, 274},
        CountCase{"uk_nz", kUk | kNz, 86, 48}, CountCase{"none", 0, 0, 0},
        CountCase{"undefined_bit", 64, 0, 0},
        CountCase{"undefined_bits_only", ~kAll, 0, 0},
        CountCase{"all_bits", 0xFFFFFFFFu, 562, 378}),
    [](const auto &info) { return std::string(info.param.name); });

// Both ends are included: seq(95, 99) gives five numbers. If from is above to, the result is
// empty.
std::vector<int> seq(int from, int to) {
  std::vector<int> v;
  for (int n = from; n <= to; n++) v.push_back(n);
  return v;
}

TEST(ChannelList, WalksUsCableByFrequency) {
  // Channel 1 sits at 75 MHz, between channel 4 at 69 and channel 5 at 79. The later groups follow
  // their start frequencies: 95 from 93 MHz, 14 from 123, 7 from 177, 23 from 219 and 100 from
  // 651.
  std::vector<int> expected = {2, 3, 4, 1, 5, 6};
  for (auto part :
       {seq(95, 99), seq(14, 22), seq(7, 13), seq(23, 94), seq(100, 136)})
    expected.insert(expected.end(), part.begin(), part.end());

  auto entries = walk(kCable);
  std::vector<int> numbers;
  for (auto *e : entries)
    numbers.push_back(lumatuner_channel_entry_channel_number(e));
  EXPECT_EQ(numbers, expected);

  // Fatal, because the fixed indexes below would read past the end of a shorter list.
  ASSERT_EQ(entries.size(), 136u);
  EXPECT_EQ(lumatuner_channel_entry_frequency(entries[0]), 57000000u);
  EXPECT_EQ(lumatuner_channel_entry_frequency(entries[3]), 75000000u);
  EXPECT_EQ(lumatuner_channel_entry_frequency(entries[6]), 93000000u);
  // Index 10 is channel 99: six entries come before channel 95, and 93 + 4 * 6 = 117 MHz.
  EXPECT_EQ(lumatuner_channel_entry_frequency(entries[10]), 117000000u);
  EXPECT_EQ(lumatuner_channel_entry_frequency(entries.back()), 867000000u);
}

TEST(ChannelList, EqualFrequenciesKeepTableOrder) {
  auto entries = walk(kBcast | kCable);
  ASSERT_GE(entries.size(), 3u);
  EXPECT_STREQ(lumatuner_channel_entry_name(entries[0]), "us-bcast:2");
  EXPECT_STREQ(lumatuner_channel_entry_name(entries[1]), "us-cable:2");
  EXPECT_EQ(lumatuner_channel_entry_frequency(entries[0]), 57000000u);
  EXPECT_EQ(lumatuner_channel_entry_frequency(entries[1]), 57000000u);
  EXPECT_EQ(lumatuner_channel_entry_frequency(entries[2]), 63000000u);

  // us-irc:2 rounds down onto the same frequency and comes last of the
  // three plans that share it.
  auto cable_irc = walk(kBcast | kCable | kIrc);
  ASSERT_GE(cable_irc.size(), 3u);
  // 57012500 / 62500 is 912.2, cut to 912, and 912 * 62500 = 57000000, the frequency that
  // us-bcast:2 and us-cable:2 already have.
  EXPECT_STREQ(lumatuner_channel_entry_name(cable_irc[2]), "us-irc:2");
}

// The plans' ranges, written out apart from the library's table; the whole
// list must be this table's channels stably sorted by rounded frequency.
struct Range {
  const char *plan;
  uint32_t map;
  int first;
  int last;
  uint32_t base;
  uint32_t spacing;
};

// Channel n of a row lies at base + (n - first) * spacing, before rounding. The order of the rows
// matters: the stable sort keeps it for equal frequencies, so uk-bcast:25 has to come before
// nz-bcast:25 at 506 MHz.
const Range kRanges[] = {
    {"us-bcast", kBcast, 2, 4, 57000000, 6000000},
    {"us-bcast", kBcast, 5, 6, 79000000, 6000000},
    {"us-bcast", kBcast, 7, 13, 177000000, 6000000},
    {"us-bcast", kBcast, 14, 69, 473000000, 6000000},
    {"us-cable", kCable, 1, 1, 75000000, 6000000},
    {"us-cable", kCable, 2, 4, 57000000, 6000000},
    {"us-cable", kCable, 5, 6, 79000000, 6000000},
    {"us-cable", kCable, 7, 13, 177000000, 6000000},
    {"us-cable", kCable, 14, 22, 123000000, 6000000},
    {"us-cable", kCable, 23, 94, 219000000, 6000000},
    {"us-cable", kCable, 95, 99, 93000000, 6000000},
    {"us-cable", kCable, 100, 136, 651000000, 6000000},
    {"us-hrc", kHrc, 1, 1, 73753600, 6000300},
    {"us-hrc", kHrc, 2, 4, 55752700, 6000300},
    {"us-hrc", kHrc, 5, 6, 79753900, 6000300},
    {"us-hrc", kHrc, 7, 13, 175758700, 6000300},
    {"us-hrc", kHrc, 14, 22, 121756000, 6000300},
    {"us-hrc", kHrc, 23, 94, 217760800, 6000300},
    {"us-hrc", kHrc, 95, 99, 91754500, 6000300},
    {"us-hrc", kHrc, 100, 136, 649782400, 6000300},
    {"us-irc", kIrc, 1, 1, 75012500, 6000000},
    {"us-irc", kIrc, 2, 4, 57012500, 6000000},
    {"us-irc", kIrc, 5, 6, 81012500, 6000000},
    {"us-irc", kIrc, 7, 13, 177012500, 6000000},
    {"us-irc", kIrc, 14, 22, 123012500, 6000000},
    {"us-irc", kIrc, 23, 41, 219012500, 6000000},
    {"us-irc", kIrc, 42, 42, 333025000, 6000000},
    {"us-irc", kIrc, 43, 94, 339012500, 6000000},
    {"us-irc", kIrc, 95, 97, 93012500, 6000000},
    {"us-irc", kIrc, 98, 99, 111025000, 6000000},
    {"us-irc", kIrc, 100, 136, 651012500, 6000000},
    {"uk-bcast", kUk, 21, 68, 474000000, 8000000},
    {"nz-bcast", kNz, 25, 62, 506000000, 8000000},
};

struct Expected {
  std::string name;
  uint32_t map;
  uint32_t frequency;
  int number;
};

TEST(ChannelList, IsEveryChannelStablySortedByRoundedFrequency) {
  std::vector<Expected> expected;
  for (const Range &r : kRanges)
    for (int n = r.first; n <= r.last; n++)
      expected.push_back({std::string(r.plan) + ":" + std::to_string(n), r.map,
                          ((n - r.first) * r.spacing + r.base) / 62500 * 62500,
                          n});
  // A plain sort could swap entries of equal frequency and make the comparison below fail at
  // random places, as the shared frequencies of several plans are ties.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Expected &a, const Expected &b) {
                     return a.frequency < b.frequency;
                   });

  auto entries = walk(kAll);
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < entries.size(); i++) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(lumatuner_channel_entry_name(entries[i]), expected[i].name);
    EXPECT_EQ(lumatuner_channel_entry_channel_map(entries[i]), expected[i].map);
    EXPECT_EQ(lumatuner_channel_entry_frequency(entries[i]),
              expected[i].frequency);
    EXPECT_EQ(lumatuner_channel_entry_channel_number(entries[i]),
              expected[i].number);
    // Checks the raw link as well as the walk: with a mask that selects the whole list, the next
    // entry must be the neighbour in memory links, and the last entry must end in null.
    EXPECT_EQ(entries[i]->next,
              i + 1 < entries.size() ? entries[i + 1] : nullptr);
  }
}

TEST(ChannelList, EveryNameIsPlanColonChannel) {
  for (auto *e : walk(kAll)) {
    uint32_t map = lumatuner_channel_entry_channel_map(e);
    std::string want =
        std::string(lumatuner::channels::channel_map_name(map)) + ":" +
        std::to_string(lumatuner_channel_entry_channel_number(e));
    EXPECT_EQ(lumatuner_channel_entry_name(e), want);
    // The longest names are a cable plan with a three-digit channel: "us-cable:136" is 8 + 1 + 3 =
    // 12 characters.
    EXPECT_LE(want.size(), 12u);
    EXPECT_EQ(lumatuner_channel_entry_frequency(e) % 62500, 0u) << want;
  }
}

TEST(ChannelList, NextSkipsPlansOutsideTheMask) {
  // Every entry of the whole list, walked with a one-plan mask, reaches the
  // same next entry of that plan as the one-plan walk.
  auto all = walk(kAll);
  auto hrc = walk(kHrc);
  size_t k = 0;
  for (auto *e : all) {
    // k counts the us-hrc entries passed so far, including e itself, so hrc[k] is the first one
    // after e. Past the last of them k equals hrc.size(), and next must return null.
    if (k < hrc.size() && e == hrc[k]) k++;
    EXPECT_EQ(lumatuner_channel_list_next(kHrc, e),
              k < hrc.size() ? hrc[k] : nullptr);
  }
}

// A frequency of 0 in a case means that no plan in the mask has the channel.
struct ToFrequencyCase {
  const char *name;
  uint32_t mask;
  uint8_t channel;
  uint32_t frequency;
};

void PrintTo(const ToFrequencyCase &c, std::ostream *os) { *os << c.name; }

class NumberToFrequencyTest : public ::testing::TestWithParam<ToFrequencyCase> {
};

TEST_P(NumberToFrequencyTest, Converts) {
  const ToFrequencyCase &c = GetParam();
  EXPECT_EQ(lumatuner_channel_number_to_frequency(c.mask, c.channel),
            c.frequency);
}

// hrc 136 is 649782400 + 36 * 6000300 = 865793200 Hz, rounded down to 865750000. Channel 21 is in
// both plans of lowest_plan_wins; the answer must be cable's 123 + 7 * 6 = 165 MHz and not the 474
// MHz of uk-bcast.
INSTANTIATE_TEST_SUITE_P(
    Edges, NumberToFrequencyTest,
    ::testing::Values(ToFrequencyCase{"cable_1", kCable, 1, 75000000},
                      ToFrequencyCase{"hrc_2_rounded_down", kHrc, 2, 55750000},
                      ToFrequencyCase{"irc_42", kIrc, 42, 333000000},
                      ToFrequencyCase{"hrc_136", kHrc, 136, 865750000},
                      ToFrequencyCase{"channel_0", kAll, 0, 0},
                      ToFrequencyCase{"channel_200", kAll, 200, 0},
                      ToFrequencyCase{"channel_255", kAll, 255, 0},
                      ToFrequencyCase{"bcast_lacks_1", kBcast, 1, 0},
                      ToFrequencyCase{"empty_mask", 0, 2, 0},
                      ToFrequencyCase{"lowest_plan_wins", kCable | kUk, 21,
                                      165000000},
                      ToFrequencyCase{"uk_21_alone", kUk, 21, 474000000}),
    [](const auto &info) { return std::string(info.param.name); });

struct ToNumberCase {
  const char *name;
  uint32_t mask;
  uint32_t frequency;
  uint8_t channel;
};

void PrintTo(const ToNumberCase &c, std::ostream *os) { *os << c.name; }

class FrequencyToNumberTest : public ::testing::TestWithParam<ToNumberCase> {};

TEST_P(FrequencyToNumberTest, Converts) {
  const ToNumberCase &c = GetParam();
  EXPECT_EQ(lumatuner_channel_frequency_to_number(c.mask, c.frequency),
            c.channel);
}

// The given frequency is rounded down to its 62500 Hz step before it is looked up: 57062499 still
// falls on 57000000 and gives channel 2, while 57062500 is the next step, where no channel lies.
// At 506 MHz both plans agree, since uk-bcast has 21 + 32 / 8 = 25 there.
INSTANTIATE_TEST_SUITE_P(
    Edges, FrequencyToNumberTest,
    ::testing::Values(ToNumberCase{"bcast_exact", kBcast, 57000000, 2},
                      ToNumberCase{"bcast_top_of_step", kBcast, 57062499, 2},
                      ToNumberCase{"bcast_next_step", kBcast, 57062500, 0},
                      ToNumberCase{"bcast_just_below", kBcast, 56999999, 0},
                      ToNumberCase{"bcast_last", kBcast, 803000000, 69},
                      ToNumberCase{"above_last", kBcast, 900000000, 0},
                      ToNumberCase{"max_frequency", kAll, 0xFFFFFFFFu, 0},
                      ToNumberCase{"zero_frequency", kAll, 0, 0},
                      ToNumberCase{"irc_table_frequency", kIrc, 57012500, 2},
                      ToNumberCase{"hrc_table_frequency", kHrc, 55752700, 2},
                      ToNumberCase{"uk_21", kUk, 474000000, 21},
                      ToNumberCase{"nz_shares_uk", kUk | kNz, 506000000, 25},
                      ToNumberCase{"empty_mask", 0, 57000000, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ChannelList, LookupsDoNotAllocate) {
  // Where allocations are not counted, a difference of 0 would prove nothing, so the test is
  // skipped instead of passing.
  if (!lttest::allocations_counted())
    GTEST_SKIP() << "the sanitizer owns operator new";
  // Builds the list, if this test runs alone, before the count is taken; otherwise the allocations
  // of the build would be charged to the lookups.
  ASSERT_NE(lumatuner_channel_list_first(kAll), nullptr);
  size_t before = lttest::allocations();
  uint32_t sink = lumatuner_channel_list_total_count(kAll) +
                  lumatuner_channel_list_frequency_count(kCable | kHrc) +
                  lumatuner_channel_number_to_frequency(kIrc, 136) +
                  lumatuner_channel_frequency_to_number(kUk, 850000000);
  // Written out instead of calling walk(), whose vector allocates and would spoil the count.
  for (auto *e = lumatuner_channel_list_first(kNz); e;
       e = lumatuner_channel_list_next(kNz, e))
    sink += lumatuner_channel_entry_frequency(e);
  EXPECT_EQ(lttest::allocations() - before, 0u);
  EXPECT_NE(sink, 0u);
}

struct MapNameCase {
  const char *name;
  uint32_t map;
  const char *text;
};

void PrintTo(const MapNameCase &c, std::ostream *os) { *os << c.name; }

class ChannelMapNameTest : public ::testing::TestWithParam<MapNameCase> {};

TEST_P(ChannelMapNameTest, NamesSingleValuesOnly) {
  const MapNameCase &c = GetParam();
  EXPECT_STREQ(lumatuner::channels::channel_map_name(c.map), c.text);
  uint32_t back = lumatuner::channels::channel_map_from_name(c.text);
  // A single plan's name must convert back to its own bit. "unknown" stands for zero, combinations
  // and undefined bits alike, so it can only give 0.
  EXPECT_EQ(back, std::string(c.text) == "unknown" ? 0u : c.map);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ChannelMapNameTest,
    ::testing::Values(MapNameCase{"us_bcast", kBcast, "us-bcast"},
                      MapNameCase{"us_cable", kCable, "us-cable"},
                      MapNameCase{"us_hrc", kHrc, "us-hrc"},
                      MapNameCase{"us_irc", kIrc, "us-irc"},
                      MapNameCase{"uk_bcast", kUk, "uk-bcast"},
                      MapNameCase{"nz_bcast", kNz, "nz-bcast"},
                      MapNameCase{"zero", 0, "unknown"},
                      MapNameCase{"combination", kBcast | kCable, "unknown"},
                      MapNameCase{"undefined_bit", 64, "unknown"},
                      MapNameCase{"top_bit", 0x80000000u, "unknown"}),
    [](const auto &info) { return std::string(info.param.name); });

// Matching is exact: neither another case nor a trailing space is forgiven, and a null pointer
// gives 0 like an unknown name.
TEST(ChannelMapName, UnknownNamesGiveZero) {
  using lumatuner::channels::channel_map_from_name;
  EXPECT_EQ(channel_map_from_name(nullptr), 0u);
  EXPECT_EQ(channel_map_from_name(""), 0u);
  EXPECT_EQ(channel_map_from_name("US-BCAST"), 0u);
  EXPECT_EQ(channel_map_from_name("us-bcast "), 0u);
}

}  // namespace
