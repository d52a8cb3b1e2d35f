/*
 * Builds test databases with the test kit's builder, from the leaves up: an object can hold only
 * addresses already handed out, so the root is made last. Two functions write their databases to
 * disk, while MakeSlowFamily returns its family in memory for the caller to write.
 */
#include "tests/support/databases.h"

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace hs::test {

std::string WriteSampleChain(const std::string& path) {
  tk::DbBuilder parent(tk::Layout::New(tk::kShapeParentBase), tk::kDefaultCreated - 86400);
  const tk::Addr parent_string = parent.String("in the parent");
  parent.SetRoot(parent.Plain({parent_string, tk::ShortInt(1)}));

  tk::DbBuilder b;
  // Later lines pick strings by position: entries 0 and 1 are these two, so root[2], root[3] and
  // root[4] are all "same" strings. An entry inserted ahead of them shifts those uses.
  std::vector<tk::Word> root = {parent_string, b.IoEntry(3)};
  // Equal strings: a level-1 bucket of more than 15 entries, most of them merged.
  for (int i = 0; i < 20; ++i) root.push_back(b.String("same"));
  root.push_back(b.String("different"));
  // Two equal lists: their cells merge level by level.
  for (int list = 0; list < 2; ++list) {
    tk::Word next = b.nil();
    // Each list grows from its tail: the first cell holds 0 and points to nil, the last one made
    // holds 29 and is the head.
    for (int i = 0; i < 30; ++i) next = b.Plain({tk::ShortInt(i), next});
    root.push_back(next);
  }
  // Code segments: two equal ones, and a third whose constants hold return addresses.
  tk::CodeSpec code;
  code.code = {0x00000101, 0x00000202, 0x00000303};
  code.constants = {root[2], tk::ShortInt(7)};
  const tk::CodeSeg first = b.Code(code);
  const tk::CodeSeg second = b.Code(code);
  tk::CodeSpec caller;
  caller.entry_word = true;
  caller.code = {0x9E13E002, 0x00000404};
  caller.constants = {first.CodePointer(1), second.CodePointer(2), b.IoReturn(5)};
  const tk::CodeSeg third = b.Code(caller);
  root.push_back(third.start);
  // A stack segment of the run-time system (mutable, in the m area).
  tk::StackSpec stack;
  stack.saved_pc = third.CodePointer(0);
  stack.handler = b.IoReturn(2);
  stack.registers = {root[3], tk::ShortInt(2)};
  stack.dead = {0xDEAD0000, 0xDEAD0004};
  stack.live = {first.CodePointer(0), 0, root[4], b.nil()};
  stack.interior = {{10, 9}};
  root.push_back(b.Stack(stack).start);
  // Mutable objects with a cycle through them.
  const tk::Addr cell = b.Mutable({root[2], 0});
  b.SetWord(cell + 4, b.Mutable({cell, tk::ShortInt(3)}));
  root.push_back(cell);
  // Raw data over several pages of each area, and garbage between the live objects.
  b.Bytes(std::string(100000, 'g'));
  root.push_back(b.Bytes(std::string(150000, 'r')));
  root.push_back(b.Bytes(std::string(70000, 'm'), tk::RAW_BIT | tk::MUTABLE_BIT, tk::Area::kM));
  b.Plain({root[2], root[3]});
  b.SetRoot(b.Plain(root));

  const std::string parent_path = tk::ParentPathFor(path);
  parent.Write(parent_path);
  // The child records the parent's path and creation date, so both must be set before the child is
  // written.
  b.SetParent(parent_path, parent.header().created_date);
  b.Write(path);
  return parent_path;
}

void WriteSlowDatabase(const std::string& path, int live_words, int list_cells) {
  tk::DbBuilder b;
  tk::CodeSpec code;
  // 1 << 19 is 524288 code words. With the default 16000 stack entries, each starting a search at
  // the front, about 8.4 billion words are scanned.
  code.code.assign(1 << 19, 0x00000101);
  code.constants = {tk::ShortInt(3)};
  const tk::CodeSeg seg = b.Code(code);
  tk::StackSpec stack;
  stack.saved_pc = seg.CodePointer(0);
  stack.live.assign(static_cast<size_t>(live_words), seg.CodePointer(0));
  const tk::StackSeg s = b.Stack(stack);
  tk::Word list = b.nil();
  for (int i = 0; i < list_cells; ++i) list = b.Plain({tk::ShortInt(i % 1000), list});
  b.SetRoot(b.Plain({s.start, list}));
  b.Write(path);
}

tk::Family MakeSlowFamily(int live_words, int list_cells) {
  tk::Family family = tk::MakeFamily("family");
  std::vector<tk::CodeSeg> code;
  for (tk::FamilyMember& member : family.members) {
    tk::DbBuilder& b = member.db;
    tk::CodeSpec plan;
    // One segment is pushed per member, so code.size() is the member's index: member 0 is filled
    // with 0x101, member 1 with 0x102, which keeps their segments unequal.
    plan.code.assign(1 << 14, 0x00000101 + static_cast<tk::Word>(code.size()));
    plan.constants = {tk::ShortInt(3)};
    code.push_back(b.Code(plan));
    // The lookup needs a parent to come before its children in members. A member without a parent
    // uses its own segment for both halves of the stack. The reference is taken after the
    // push_back, which could have moved the elements.
    const tk::CodeSeg& parent_code =
        member.parent < 0 ? code.back() : code[static_cast<size_t>(member.parent)];
    tk::StackSpec stack;
    stack.saved_pc = code.back().CodePointer(0);
    for (int i = 0; i < live_words; ++i) {
      // Even entries point into the member's own code and odd ones into the parent's; i % 1000
      // keeps the index well inside the 16384 code words.
      stack.live.push_back(
          (i % 2 == 0 ? code.back() : parent_code).CodePointer(static_cast<tk::Word>(i % 1000)));
    }
    const tk::StackSeg s = b.Stack(stack);
    tk::Word list = b.nil();
    for (int i = 0; i < list_cells; ++i) list = b.Plain({tk::ShortInt(i % 1000), list});
    // The old root becomes the first word of the new one, so what the family already held stays
    // reachable.
    b.SetRoot(b.Plain({b.header().root, s.start, list}));
  }
  return family;
}

}  // namespace hs::test
