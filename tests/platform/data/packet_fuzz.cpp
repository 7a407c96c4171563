// libFuzzer target: the dataset packet reader on arbitrary bytes.  Whatever
// it accepts must read, navigate and write back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/data/mem_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvel::MemTable t;
  if (!t.LoadFromStream(data, size).ok()) return 0;
  t.SetFilterChanges(31);
  for (t.First(); !t.Eof(); t.Next()) {
    for (int c = 0; c < t.FieldCount(); ++c) {
      (void)t.DisplayText(c);
      (void)t.OldValue(c);
    }
    (void)t.RowError();
  }
  std::vector<uint8_t> out = t.SaveToBytes();
  if (out.size() != size || std::memcmp(out.data(), data, size) != 0) std::abort();
  return 0;
}
