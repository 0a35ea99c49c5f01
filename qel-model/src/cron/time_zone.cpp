#include "cron/time_zone.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "cron/calendar.h"

namespace qel::cron {
namespace {

// Where Debian's tzdata (and the date library built against it) keeps the
// compiled zones and the list of names.
constexpr std::string_view kZoneDirectory = "/usr/share/zoneinfo";

std::string zone_path(std::string_view file) {
  std::string path(kZoneDirectory);
  path += '/';
  path += file;
  return path;
}

std::uint64_t read_be32(const std::string& data, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
  return v;
}

// The POSIX TZ string that ends a TZif file of version 2 or later: the block
// sizes of both headers are summed to find it, so binary data can never be
// mistaken for it.
std::optional<std::string> read_tzif_footer(const std::string& path) {
  constexpr std::size_t kHeader = 44;
  constexpr std::size_t kLargestZoneFile = 1 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (data.size() > kLargestZoneFile) return std::nullopt;

  // Returns the offset just past the data block of the header at `at`.
  auto skip_block = [&](std::size_t at, std::size_t time_size,
                        std::size_t leap_size) -> std::optional<std::size_t> {
    if (at > data.size() || data.size() - at < kHeader || data.compare(at, 4, "TZif") != 0) {
      return std::nullopt;
    }
    const std::uint64_t isut = read_be32(data, at + 20), isstd = read_be32(data, at + 24),
                        leap = read_be32(data, at + 28), time = read_be32(data, at + 32),
                        type = read_be32(data, at + 36), chars = read_be32(data, at + 40);
    const std::uint64_t end =
        at + kHeader + time * (time_size + 1) + type * 6 + chars + leap * leap_size + isstd + isut;
    if (end > data.size()) return std::nullopt;
    return static_cast<std::size_t>(end);
  };
  auto v1_end = skip_block(0, 4, 8);
  if (!v1_end || data[4] < '2') return std::nullopt;
  auto v2_end = skip_block(*v1_end, 8, 12);
  if (!v2_end || *v2_end >= data.size() || data[*v2_end] != '\n') return std::nullopt;
  const auto close = data.find('\n', *v2_end + 1);
  if (close == std::string::npos) return std::nullopt;
  return data.substr(*v2_end + 1, close - *v2_end - 1);
}

}  // namespace

// The names of tzdata.zi: each Zone's own, and each Link's, resolved to the
// zone it stands for; zones are loaded on first lookup.
class ZoneCatalogue {
 public:
  ZoneCatalogue() {
    std::ifstream in(zone_path("tzdata.zi"));
    std::unordered_map<std::string, std::string> links;  // link -> target
    std::unordered_map<std::string, std::size_t> zone_index;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind, first, second;
      words >> kind >> first >> second;
      if (kind == "Z" && !first.empty()) {
        zone_index.emplace(first, zone_names_.size());
        names_.push_back({first, zone_names_.size()});
        zone_names_.push_back(first);
      } else if (kind == "L" && !second.empty()) {
        links.emplace(second, first);
      }
    }
    for (const auto& [link, target] : links) {
      // A link may name another link; the database never chains them deeply.
      std::string t = target;
      for (int hop = 0; hop < 8 && !zone_index.count(t) && links.count(t); ++hop) t = links.at(t);
      if (auto it = zone_index.find(t); it != zone_index.end()) names_.push_back({link, it->second});
    }
    std::sort(names_.begin(), names_.end(), [](const Name& a, const Name& b) { return a.name < b.name; });
    slots_ = std::make_unique<Slot[]>(zone_names_.size());
  }

  const TimeZone* find(std::string_view name) const {
    auto it = std::lower_bound(names_.begin(), names_.end(), name,
                               [](const Name& n, std::string_view key) { return n.name < key; });
    if (it == names_.end() || it->name != name) return nullptr;
    Slot& slot = slots_[it->zone];
    std::call_once(slot.once, [&] { slot.zone = load(zone_names_[it->zone]); });
    return slot.zone ? &*slot.zone : nullptr;
  }

 private:
  struct Name {
    std::string name;
    std::size_t zone;  // index into zone_names_ and slots_
  };
  struct Slot {
    std::once_flag once;
    std::optional<TimeZone> zone;
  };

  static std::optional<TimeZone> load(const std::string& zone_name) {
    try {
      const date::time_zone* zone = date::locate_zone(zone_name);
      // The date library reads a zone's file on first use; doing it here
      // keeps any failure to load out of later lookups.
      constexpr std::chrono::sys_seconds kYear10000{std::chrono::seconds{253402300800LL}};
      const auto rule_from = zone->get_info(kYear10000).begin;
      std::optional<PosixTzRule> rule;
      if (auto footer = read_tzif_footer(zone_path(zone_name))) {
        rule = PosixTzRule::parse_daylight_rule(*footer);
      }
      return TimeZone(zone, rule_from, rule);
    } catch (...) {
      return std::nullopt;
    }
  }

  std::vector<std::string> zone_names_;
  std::vector<Name> names_;  // sorted by name
  std::unique_ptr<Slot[]> slots_;
};

const TimeZone* TimeZone::find(std::string_view name) noexcept {
  try {
    static const ZoneCatalogue catalogue;
    return catalogue.find(name);
  } catch (...) {
    return nullptr;
  }
}

OffsetSpan TimeZone::span_at(std::chrono::sys_seconds t) const {
  if (rule_ && t >= rule_from_) return rule_->span_at(t);
  const auto info = zone_->get_info(t);
  return {info.offset, info.end};
}

}  // namespace qel::cron
