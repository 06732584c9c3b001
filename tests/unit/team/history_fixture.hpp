#pragma once
// Histories for the tests: one pool holding every record any machine of a test signed (ids are hashes,
// so a record is the same object everywhere), and each machine's copy named by its heads.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "team/history.hpp"

namespace zn::team::testing {

using Heads = std::vector<RecordId>;

class Pool {
 public:
  explicit Pool(const crypto::SigningKey& founder, HistoryRules rules = {})
      : history_(std::string(kTeamId), founder.public_key(), rules, std::size_t{1} << 22) {}

  // Signs (once: the same record again is the same id) and takes the record.
  RecordId sign(const crypto::SigningKey& by, RecordKind kind, const EndpointId& target, Heads parents,
                std::string body = {}, std::string subject = {}) {
    HistoryRecord rec{kind, by.public_key(), target, std::move(parents), 0, std::move(subject), std::move(body), {}};
    std::sort(rec.parents.begin(), rec.parents.end());
    const std::string bytes = history_signing_bytes(kTeamId, rec);
    auto it = signed_.find(bytes);
    if (it != signed_.end()) return it->second;
    rec = sign_history_record(std::move(rec), by, kTeamId);
    const RecordId id = record_id(kTeamId, rec);
    const auto taken = history_.add({&rec, 1}, &checked_);
    EXPECT_EQ(taken.added, 1u) << "a test record not taken";
    signed_.emplace(bytes, id);
    return id;
  }
  RecordId admit(const crypto::SigningKey& by, const crypto::SigningKey& who, Heads parents) {
    return sign(by, RecordKind::kAdmit, who.public_key(), std::move(parents), "p");
  }
  RecordId remove(const crypto::SigningKey& by, const crypto::SigningKey& who, Heads parents) {
    return sign(by, RecordKind::kRemove, who.public_key(), std::move(parents));
  }
  RecordId leave(const crypto::SigningKey& by, Heads parents) {
    return sign(by, RecordKind::kLeave, EndpointId{}, std::move(parents));
  }
  RecordId ack(const crypto::SigningKey& by, Heads parents) {
    return sign(by, RecordKind::kAck, EndpointId{}, std::move(parents));
  }

  // A machine holding `heads` takes what `more` names.
  Heads unite(const Heads& heads, const Heads& more) const {
    Heads all = heads;
    all.insert(all.end(), more.begin(), more.end());
    return history_.heads_of(all);
  }
  bool active(const Heads& heads, const crypto::SigningKey& who) const {
    return history_.outcome_at(heads).active(who.public_key());
  }
  const History& history() const { return history_; }

 private:
  History history_;
  CheckedSignatures checked_;
  std::map<std::string, RecordId> signed_;
};

}  // namespace zn::team::testing
