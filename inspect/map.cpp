// map: an SVG picture of the pages of both areas, each page a bar that shows how much of
// it is reachable, garbage or unused.
#include <algorithm>

#include "inspect/commands.h"
#include "inspect/json.h"
#include "inspect/usage.h"

namespace hs::inspect {
namespace {

constexpr int kMargin = 16;
constexpr int kColumns = 64;  // pages per row
constexpr int kGap = 2;
constexpr int kBar = 48;     // height of a page's bar
constexpr int kLine = 18;    // height of a line of text
constexpr int kWidth = 780;  // of the picture, unless 64 pages of the narrowest bars need more

struct Fill {
  const char* name;
  const char* color;
};
constexpr Fill kReachable{"reachable", "#2f9e44"};
constexpr Fill kGarbage{"garbage", "#e03131"};
constexpr Fill kUnused{"unused", "#dee2e6"};
constexpr Fill kMissing{"no file page", "#868e96"};

std::string Escape(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // The picture is UTF-8: a byte of a name that is not UTF-8 text is given as the
      // character of the same number.
      const size_t n = Utf8Length(text, at);
      if (n == 0) {
        out += Format("&#x%02X;", static_cast<unsigned char>(c));
      } else {
        out.append(text, at, n);
        at += n - 1;
      }
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // XML allows no control characters but tab and line breaks.
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return out;
}

std::string TextAt(int x, int y, const std::string& text, int size = 12) {
  return Format("<text x=\"%d\" y=\"%d\" font-size=\"%d\">%s</text>\n", x, y, size,
                Escape(text).c_str());
}

std::string Rect(double x, double y, double w, double h, const char* color) {
  return Format("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"/>", x, y, w,
                h, color);
}

// One page's bar: reachable at the bottom, garbage above it, unused at the top.
std::string PageBar(int x, int y, int width, const PageUsage& p, uint32_t page_size,
                    const std::string& title) {
  std::string svg = "<g><title>" + Escape(title) + "</title>";
  if (p.missing) {
    svg += Rect(x, y, width, kBar, kMissing.color);
  } else {
    const double scale = static_cast<double>(kBar) / page_size;
    double top = y + kBar;
    for (const auto& [bytes, fill] :
         {std::pair{p.reachable, &kReachable}, std::pair{p.garbage, &kGarbage},
          std::pair{p.unused, &kUnused}}) {
      const double h = bytes * scale;
      if (h <= 0) continue;
      top -= h;
      svg += Rect(x, top, width, h, fill->color);
    }
  }
  return svg + "</g>\n";
}

}  // namespace

int MapCommand(const Options& o, std::string& out) {
  const Chain chain = Chain::Read(o.args[0]);
  const DbFile& db = chain.db();
  const Usage usage = MeasureUsage(chain, true);
  const uint32_t ps = db.page_size();
  // Every page in use shows as garbage: the reason goes with the picture.
  const std::string empty = EmptyNote(chain, usage);
  if (!empty.empty()) Note(empty);

  uint64_t widest = 1;
  for (const AreaUsage& u : usage.area) widest = std::max<uint64_t>(widest, u.pages.size());
  const int columns = static_cast<int>(std::min<uint64_t>(kColumns, widest));
  // Bars as wide as the picture allows, from 8 to 32 units.
  const int cell = std::clamp((kWidth - 2 * kMargin) / columns - kGap, 8, 32);
  const int width = std::max(2 * kMargin + columns * (cell + kGap), kWidth);

  std::string body;
  int y = kMargin + kLine;
  body += TextAt(kMargin, y, "Pages of " + db.path(), 16);
  y += kLine;
  const Count reachable = usage.Reachable();
  body += TextAt(kMargin, y,
                 Format("%llu objects (%llu bytes) reachable from the root; pages of %u bytes",
                        static_cast<unsigned long long>(reachable.objects),
                        static_cast<unsigned long long>(reachable.bytes), ps));
  if (!empty.empty()) {
    y += kLine;
    body += TextAt(kMargin, y, empty);
  }
  // The legend.
  y += kLine;
  int x = kMargin;
  for (const Fill* f : {&kReachable, &kGarbage, &kUnused, &kMissing}) {
    body += Rect(x, y - 10, 12, 12, f->color) + "\n";
    body += TextAt(x + 16, y, f->name);
    x += 120;
  }
  for (int a : {kAreaI, kAreaM}) {
    const AreaUsage& u = usage.area[a];
    y += kLine + kLine / 2;
    body += TextAt(
        kMargin, y,
        Format("%s area at 0x%08X: %llu %s in use; %llu bytes reachable, %llu "
               "garbage, %llu unused",
               AreaLetter(a), db.area(a).bottom, static_cast<unsigned long long>(u.pages.size()),
               u.pages.size() == 1 ? "page" : "pages",
               static_cast<unsigned long long>(u.Reachable().bytes),
               static_cast<unsigned long long>(u.garbage_bytes),
               static_cast<unsigned long long>(u.unused_bytes)),
        13);
    y += kGap + 4;
    if (u.pages.empty()) {
      y += kLine;
      body += TextAt(kMargin, y, "(no pages in use)");
      continue;
    }
    for (size_t k = 0; k < u.pages.size(); ++k) {
      const int column = static_cast<int>(k % columns);
      if (column == 0 && k != 0) y += kBar + kGap;
      const PageUsage& p = u.pages[k];
      const Addr address = db.area(a).bottom + ps * static_cast<Addr>(k);
      const std::string title =
          p.missing ? Format("%s page %zu at 0x%08X: no file page", AreaLetter(a), k, address)
                    : Format("%s page %zu at 0x%08X: %u bytes reachable, %u garbage, %u unused",
                             AreaLetter(a), k, address, p.reachable, p.garbage, p.unused);
      body += PageBar(kMargin + column * (cell + kGap), y, cell, p, ps, title);
    }
    y += kBar;
  }
  const int height = y + kMargin;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += Format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
      "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\">\n",
      width, height, width, height);
  out += Format("<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", width, height);
  out += body;
  out += "</svg>\n";
  return 0;
}

}  // namespace hs::inspect
