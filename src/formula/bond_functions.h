// Securities: coupon schedules, prices and yields of bonds, accrued interest, discounted securities
// and Treasury bills, all by the day-count bases of YEARFRAC.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_bond_functions(std::vector<FunctionCode>& table);

}  // namespace formula
