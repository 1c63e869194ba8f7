#include "counters/identity_map.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace tessary::counters {
namespace {

bool less(const ProcessKey& a, const ProcessKey& b) { return a.id != b.id ? a.id < b.id : a.start < b.start; }

}  // namespace

bool IdentityMap::before(const Entry& a, const Entry& b) { return less(a.key(), b.key()); }

std::size_t IdentityMap::sortedIndex(const ProcessKey& key) const {
  const auto end = entries_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  const auto found = std::lower_bound(entries_.begin(), end, key,
                                      [](const Entry& entry, const ProcessKey& k) { return less(entry.key(), k); });
  return static_cast<std::size_t>(found - entries_.begin());
}

std::optional<std::size_t> IdentityMap::indexOf(const ProcessKey& key) const {
  const std::size_t at = sortedIndex(key);
  if (at < sorted_ && entries_[at].key() == key) return at;
  // Added in this sweep: the later of two adds of one key is the one that stands.
  for (std::size_t i = entries_.size(); i > sorted_; --i) {
    if (entries_[i - 1].key() == key) return i - 1;
  }
  return std::nullopt;
}

const CachedIdentity* IdentityMap::find(const ProcessKey& key) const {
  const std::optional<std::size_t> at = indexOf(key);
  return at ? &entries_[*at].value : nullptr;
}

CachedIdentity* IdentityMap::find(const ProcessKey& key) {
  return const_cast<CachedIdentity*>(std::as_const(*this).find(key));
}

CachedIdentity& IdentityMap::at(const ProcessKey& key) {
  CachedIdentity* found = find(key);
  if (found == nullptr) throw std::out_of_range("no identity cached for this process instance");
  return *found;
}

CachedIdentity& IdentityMap::operator[](const ProcessKey& key) {
  if (CachedIdentity* found = find(key)) return *found;
  const std::size_t at = sortedIndex(key);
  const auto inserted = entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), Entry(key, sweep_, {}));
  ++sorted_;
  cursor_ = 0;
  return inserted->value;
}

std::optional<CachedIdentity> IdentityMap::take(const ProcessKey& key) {
  const std::optional<std::size_t> at = indexOf(key);
  if (!at) return std::nullopt;
  std::optional<CachedIdentity> taken(std::move(entries_[*at].value));
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*at));
  if (*at < sorted_) --sorted_;
  cursor_ = 0;
  return taken;
}

void IdentityMap::beginSweep() {
  if (entries_.size() != sorted_) endSweep();  // entries added outside a sweep: kept, merged in
  if (++sweep_ == 0) {
    for (Entry& entry : entries_) entry.sweep = 0;
    sweep_ = 1;
  }
  cursor_ = 0;
}

CachedIdentity* IdentityMap::visit(const ProcessKey& key) {
  // The walk's usual case is the entry after the last one visited; any other, a search.
  std::size_t at = cursor_;
  const std::size_t near = std::min(sorted_, cursor_ + 4);  // past a few that ended since
  while (at < near && less(entries_[at].key(), key)) ++at;
  if (at == near || !(entries_[at].key() == key)) at = sortedIndex(key);
  if (at >= sorted_ || !(entries_[at].key() == key)) return nullptr;
  entries_[at].sweep = sweep_;
  cursor_ = at + 1;
  return &entries_[at].value;
}

CachedIdentity& IdentityMap::add(const ProcessKey& key, CachedIdentity value) {
  return entries_.emplace_back(key, sweep_, std::move(value)).value;
}

void IdentityMap::endSweep() {
  // The sorted entries this sweep visited, then those it added, moved down over the rest.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sorted_; ++i) {
    if (entries_[i].sweep != sweep_) continue;
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    ++kept;
  }
  if (kept == 0) {
    // Nothing was kept (the first sweep): the added ones are sorted where they are, without
    // a second copy of a whole cache.
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(sorted_));
    // A walk in id order adds them in order: then the sort, and its buffer, are not needed.
    if (!std::is_sorted(entries_.begin(), entries_.end(), before))
      std::stable_sort(entries_.begin(), entries_.end(), before);
    const auto sameKey = [](const Entry& a, const Entry& b) { return a.key() == b.key(); };
    // The later of equal keys stands: unique keeps the first of a run, so it runs backwards.
    const auto last = std::unique(entries_.rbegin(), entries_.rend(), sameKey);
    entries_.erase(entries_.begin(), last.base());
    sorted_ = entries_.size();
    cursor_ = 0;
    if (entries_.size() * 4 < entries_.capacity()) entries_.shrink_to_fit();
    return;
  }
  // The added ones, sorted, the later of equal keys standing, set aside: merged in from the
  // back, so that the merge needs room for them alone.
  std::vector<Entry> added(std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(sorted_)),
                           std::make_move_iterator(entries_.end()));
  std::stable_sort(added.begin(), added.end(), before);
  std::size_t unique = 0;
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (i + 1 < added.size() && added[i + 1].key() == added[i].key()) continue;
    if (unique != i) added[unique] = std::move(added[i]);
    ++unique;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
  entries_.resize(kept + unique);
  std::size_t from = kept, next = unique, to = kept + unique;
  while (next > 0) {
    if (from > 0 && before(added[next - 1], entries_[from - 1])) {
      entries_[--to] = std::move(entries_[--from]);
    } else {
      entries_[--to] = std::move(added[--next]);
    }
  }
  sorted_ = entries_.size();
  cursor_ = 0;
  // The room is kept for the next sample, but not the room of a peak long gone.
  if (entries_.size() * 4 < entries_.capacity()) entries_.shrink_to_fit();
}

}  // namespace tessary::counters
