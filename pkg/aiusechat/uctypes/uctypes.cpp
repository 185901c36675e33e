/*
 * Builds a message's plain text by appending its text parts in order.
 */
#include "pkg/aiusechat/uctypes/uctypes.h"

namespace uctypes {

std::string UIMessage::GetContent() const {
  std::string out;
  for (const UIMessagePart& p : Parts) {
    if (p.Type == "text") out += p.Text;
  }
  return out;
}

}  // namespace uctypes
