// The rows of the fused forms against the internal opcode list: every form
// has exactly one row, and the forms whose rows keep the instructions they
// stand for are the ones with a fallback.
#include <gtest/gtest.h>

#include <vector>

#include "vm/fused_forms.h"

TEST(FusedForms, EveryInternalFormHasOneRowAndFoldsHaveNoFallback) {
  std::vector<int> rows(ALL_OPCODE_COUNT, 0);
  int32_t n;
  const FusedForm* folds = fold_rows(&n);
  for (int32_t i = 0; i < n; i++) {
    rows[folds[i].form]++;
    EXPECT_FALSE(is_superinstruction(folds[i].form)) << fused_form_name(folds[i].form);
    EXPECT_GE(pattern_length(folds[i]), 2);
    EXPECT_LT(folds[i].target_from, pattern_length(folds[i]));
    EXPECT_LT(folds[i].identity_from, pattern_length(folds[i]));
  }
  const FusedForm* supers = superinstruction_rows(&n);
  for (int32_t i = 0; i < n; i++) {
    rows[supers[i].form]++;
    EXPECT_GE(pattern_length(supers[i]), 2);
    for (const Pack& p : supers[i].packs)
      EXPECT_LT(p.from, pattern_length(supers[i])) << fused_form_name(supers[i].form);
  }
  const RedirectedForm* redirected = redirected_rows(&n);
  for (int32_t i = 0; i < n; i++) rows[redirected[i].form]++;
  for (int32_t op = 0; op < ALL_OPCODE_COUNT; op++) EXPECT_EQ(rows[op], op > END_CODE ? 1 : 0) << fused_form_name(op);
}
