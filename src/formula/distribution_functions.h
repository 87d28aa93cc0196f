// Probability distributions: normal, log-normal, exponential, Poisson, binomial, gamma, Student's t,
// chi-squared and F, with their inverses and the confidence intervals built on them.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_distribution_functions(std::vector<FunctionCode>& table);

}  // namespace formula
