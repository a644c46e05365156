// The host table: the served names and their upstreams, and the table in force while
// reloads replace it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/names.h"
#include "serving/upstream.h"

namespace tolvex {

// LowerCaseName(DNS name) -> its upstreams (ParseUpstreams of the value as given).
using HostTable = std::unordered_map<std::string, std::shared_ptr<UpstreamGroup>>;

// A pattern of served names: "*.PARENT" stands for every name of exactly one label more
// than PARENT, "*" for every name. Only a names file (or etcd) gives patterns; a name of
// the command line is always an exact name, whatever its characters.
inline bool IsNamePattern(std::string_view name) { return name == "*" || name.starts_with("*."); }

// One version of the served names: never changed once made.
struct HostTableVersion {
  HostTable pairs;     // exact names
  HostTable patterns;  // IsNamePattern keys
  // Names a reload took out of the table (and none has put back since): their
  // certificates are no longer renewed.
  std::unordered_set<std::string> withdrawn;

  // The entry that routes name (lower-cased, without a trailing dot): its exact name,
  // else the pattern of its parent, else "*"; null for none. byPattern tells which.
  const std::shared_ptr<UpstreamGroup>* Route(const std::string& name, bool* byPattern = nullptr) const {
    if (byPattern) *byPattern = false;
    if (auto exact = pairs.find(name); exact != pairs.end()) return &exact->second;
    if (patterns.empty()) return nullptr;
    if (byPattern) *byPattern = true;
    if (auto dot = name.find('.'); dot != std::string::npos && dot > 0) {
      std::string parent(1, '*');
      parent.append(name, dot);
      if (auto found = patterns.find(parent); found != patterns.end()) return &found->second;
    }
    if (auto all = patterns.find("*"); all != patterns.end()) return &all->second;
    return nullptr;
  }
};

// The table in force. A reader takes the current version (a reference count, taken
// under a lock held for that alone, none across its lookups) and sees it whole; a
// reload builds the next version beside it and puts it in place in one step, so a
// reader sees the old table or the new one, never a mix, and never waits for the build.
class LiveHostTable {
 public:
  explicit LiveHostTable(HostTable pairs, HostTable patterns = {})
      : current_(std::make_shared<const HostTableVersion>(HostTableVersion{std::move(pairs), std::move(patterns), {}})) {}
  LiveHostTable(const LiveHostTable&) = delete;
  LiveHostTable& operator=(const LiveHostTable&) = delete;

  std::shared_ptr<const HostTableVersion> Current() const {
    std::lock_guard lock(currentMu_);
    return current_;
  }

  // Puts next in force, with the names it drops added to the withdrawn ones and those it
  // has taken off them. The old version is freed on the calling thread: a reader that
  // still holds it only ever holds it for a lookup, so the wait is short (and bounded).
  // Writers take turns, so that two reloads never lose one another's names.
  void Replace(HostTable next, HostTable patterns = {}) {
    std::unique_lock writing(writerMu_);
    std::shared_ptr<const HostTableVersion> old = Current();
    HostTableVersion built{std::move(next), std::move(patterns), old->withdrawn};
    KeepUpstreamState(built.pairs, old->pairs);
    KeepUpstreamState(built.patterns, old->patterns);
    for (const auto& [name, upstream] : old->pairs)
      if (!built.pairs.contains(name)) built.withdrawn.insert(name);
    for (const auto& [name, upstream] : built.pairs) built.withdrawn.erase(name);
    std::shared_ptr<const HostTableVersion> version = std::make_shared<const HostTableVersion>(std::move(built));
    {
      std::lock_guard lock(currentMu_);
      current_.swap(version);  // version now holds the one just replaced: freed below
    }
    version.reset();
    writing.unlock();
    for (int i = 0; i < 200 && old.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  // A name whose upstreams are as they were keeps their state (down times, counts, the
  // round-robin turn) across the reload.
  static void KeepUpstreamState(HostTable& next, const HostTable& old) {
    for (auto& [name, upstreams] : next) {
      auto before = old.find(name);
      if (before != old.end() && before->second->text() == upstreams->text()) upstreams = before->second;
    }
  }

  std::mutex writerMu_;
  mutable std::mutex currentMu_;
  std::shared_ptr<const HostTableVersion> current_;
};

}  // namespace tolvex
