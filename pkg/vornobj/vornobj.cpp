/*
 * Turns a tab's stored block ids into object references, keeping their order and any repeats.
 */
#include "pkg/vornobj/vornobj.h"

namespace vornobj {

std::vector<ORef> Tab::GetBlockORefs() const {
  std::vector<ORef> refs;
  if (!BlockIds) return refs;
  refs.reserve(BlockIds->size());
  for (const std::string& id : *BlockIds) refs.push_back(ORef{std::string(Block::kOType), id});
  return refs;
}

}  // namespace vornobj
