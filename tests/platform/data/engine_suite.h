// Engine-independent cases of the database access layer, run on every
// engine: each engine's test file instantiates EngineSuite with a target
// that makes connection parameters for a fresh, empty database.
// Thread-safety: test code; one thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/data/connection.h"
#include "platform/data/query.h"

namespace tarvel::testing {

struct EngineTarget {
  std::string name;  // for test names: letters and digits only
  // Returns the parameters of a fresh, empty database, or nullopt with
  // `*skip` saying why the engine is not available.
  std::function<std::optional<ConnectionParams>(std::string* skip)> make;
  // Drops what make() created (may be empty).
  std::function<void()> cleanup;
};

class EngineSuite : public ::testing::TestWithParam<EngineTarget> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs SQL and expects it to work.
  void Exec(const std::string& sql);
  // Opens a query and returns its packet.
  std::vector<uint8_t> Packet(const std::string& sql);
  // Loads a change packet into a fresh query on the connection and applies
  // it to `table`; returns the number of failed changes and the row errors
  // (FilterChanges 23 walk) in `errors`.
  int Apply(const std::vector<uint8_t>& changes, const std::string& table,
            std::vector<std::string>* errors);
  // The rows of a query as display texts joined by "|", one string a row.
  std::vector<std::string> Rows(const std::string& sql);

  ConnectionParams params_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace tarvel::testing
