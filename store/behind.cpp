// The i area of a new database written to its file while the copy fills it.

#include <algorithm>
#include <cstdint>

#include "base/messages.h"
#include "platform/window.h"
#include "store/format.h"
#include "store/store.h"

namespace hs {

WriteBehind::WriteBehind(DatabaseHeader* h)
    : bottom_(h->i_area.bottom),
      sealed_(h->i_area.bottom),
      limit_(h->i_area.bottom),
      page_bytes_(PageSize(h)),
      first_page_(h->next_page),
      file_(static_cast<int>(h->file_handle)) {
  const AreaDescriptor& area = h->i_area;
  if (h->next_page < 0 || area.max_pages <= 0 || area.pointer != area.bottom) return;
  for (int32_t k = 0; k < area.max_pages; ++k) {
    if (PageEntry(&area, k) != NO_PAGE) return;
  }
  // Only pages that the file has room for are written ahead; the commit checks the rest.
  const int64_t pages = std::min<int64_t>(area.max_pages, RoomForPages(h));
  if (pages <= 0) return;
  limit_ = bottom_ + static_cast<Addr>(pages) * static_cast<Addr>(page_bytes_);
  reopened_.assign(static_cast<size_t>(pages), false);
  usable_ = true;
}

void WriteBehind::Seal(Addr upto) {
  if (!usable_) return;
  if (upto > limit_) upto = limit_;
  const Addr page = static_cast<Addr>(page_bytes_);
  upto = bottom_ + (upto - bottom_) / page * page;
  if (upto <= sealed_) return;
  if (!writer_.started()) {
    const int64_t offset = int64_t{first_page_} * page_bytes_;
    if (!writer_.Start(file_, static_cast<const unsigned char*>(HostPtr(bottom_)), offset)) {
      usable_ = false;  // the commit writes it all
      return;
    }
  }
  sealed_ = upto;
  writer_.Publish(upto - bottom_);
}

void WriteBehind::Reopen(Addr a) {
  reopened_[(a - bottom_) / static_cast<Addr>(page_bytes_)] = true;
}

bool WriteBehind::Finish() {
  on_file_ = static_cast<int32_t>(writer_.Finish() / static_cast<size_t>(page_bytes_));
  return on_file_ > 0;
}

bool WriteBehind::OnFile(int32_t k) const {
  return k < on_file_ && !reopened_[static_cast<size_t>(k)];
}

}  // namespace hs
