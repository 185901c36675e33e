/*
 * Turns trees of elements into one flat list in which a parent refers to its children by id. One
 * Flattener walks the trees depth first and holds the text counter shared by that call.
 * CreateTransferElems empties the trees out of the render updates, flattens them together, then
 * merges entries with equal ids.
 */
#include "pkg/vdom/vdom.h"

#include <fmt/format.h>

#include <map>
#include <utility>

namespace vdom {

std::string VDomElem::Key() const {
  auto it = Props.find("key");
  if (it == Props.end() || !it->second.IsString()) return "";
  return it->second.AsString();
}

VDomElem& VDomElem::WithKey(std::string_view key) {
  Props.insert_or_assign("key", json::Value(key));
  return *this;
}

namespace {

class Flattener {
 public:
  std::vector<VDomTransferElem> out;

  std::string Convert(const VDomElem& e) {
    if (e.Tag == kTextTag) {
      // The text node's own VornId is not read; its props and children are dropped too.
      std::string id = fmt::format("text-{}", textCount_++);
      VDomTransferElem t;
      t.VornId = id;
      t.Tag = e.Tag;
      t.Text = e.Text;
      out.push_back(std::move(t));
      return id;
    }
    std::vector<std::string> childIds;
    childIds.reserve(e.Children.size());
    for (const VDomElem& c : e.Children) childIds.push_back(Convert(c));
    out.push_back(VDomTransferElem{e.VornId, e.Tag, e.Props, std::move(childIds), e.Text});
    return e.VornId;
  }

 private:
  int64_t textCount_ = 0;
};

}  // namespace

std::vector<VDomTransferElem> ConvertElemsToTransferElems(const std::vector<VDomElem>& elems) {
  Flattener f;
  for (const VDomElem& e : elems) f.Convert(e);
  return std::move(f.out);
}

void VDomBackendUpdate::CreateTransferElems() {
  std::vector<VDomElem> trees;
  for (VDomRenderUpdate& u : RenderUpdates) {
    if (!u.VDom) continue;
    // Read the id before the move below empties the tree.
    u.VDomVornId = u.VDom->VornId;
    trees.push_back(std::move(*u.VDom));
    // A moved-from optional still holds a value, so without the reset an emptied element would be
    // written under "vdom".
    u.VDom.reset();
  }
  // One call for the whole batch keeps text ids distinct. A call per tree would restart at
  // "text-0", and the merge below would then replace one tree's text with another's.
  std::vector<VDomTransferElem> flat = ConvertElemsToTransferElems(trees);
  std::vector<VDomTransferElem> unique;
  std::map<std::string, size_t, std::less<>> seen;  // id -> position in unique
  for (VDomTransferElem& t : flat) {
    auto it = seen.find(t.VornId);
    if (it != seen.end()) {
      // The slot stays, so children may end up after their parent: a bare r followed by an r with
      // child c flattens to r, c, r and merges to r, c.
      unique[it->second] = std::move(t);
    } else {
      // The size before the push is the index the new entry gets.
      seen.emplace(t.VornId, unique.size());
      unique.push_back(std::move(t));
    }
  }
  TransferElems = std::move(unique);
}

}  // namespace vdom
