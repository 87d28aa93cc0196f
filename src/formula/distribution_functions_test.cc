// Distributions and statistical tests, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/distribution_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// Every pair holds a formula and the text it must show, so ROUND cuts each result to the digits
// the expected value carries. Closed forms are compared in full: six heads in ten tosses is
// 210/1024 = 0.205078125, and up to six is 848/1024 = 0.828125. An older name such as NORMDIST or
// TDIST must give the same number as its dotted form.
TEST(StatisticalFunctions, DistributionsAgreeWithPublishedValues) {
  // Many inverses are fed the rounded probability of a forward case, so they come back to the
  // starting point only within the rounding asked for: NORM.INV(0.908789,40,1.5) gives 42 to five
  // places. The billion-trial binomial must show half of its middle term: that term is about
  // 0.0000252, so the sum up to the centre is 0.5 + 0.0000126, shown as 0.500013.
  run_cases({
      {"=ROUND(NORM.DIST(42,40,1.5,TRUE),7)", "0.9087888"},
      {"=ROUND(NORM.DIST(42,40,1.5,FALSE),8)", "0.10934005"},
      {"=ROUND(NORMDIST(42,40,1.5,TRUE),7)", "0.9087888"},
      {"=ROUND(NORM.S.DIST(1.333333,TRUE),7)", "0.9087887"},
      {"=NORMSDIST(0)", "0.5"},
      {"=ROUND(NORM.INV(0.908789,40,1.5),5)", "42"},
      {"=ROUND(NORM.S.INV(0.975),9)", "1.959963985"},
      {"=NORMSINV(1)", "#NUM!"},
      {"=NORM.DIST(1,0,0,TRUE)", "#NUM!"},
      {"=ROUND(EXPON.DIST(0.2,10,TRUE),9)", "0.864664717"},
      {"=ROUND(EXPON.DIST(0.2,10,FALSE),9)", "1.353352832"},
      {"=ROUND(POISSON.DIST(2,5,FALSE),9)", "0.084224337"},
      {"=ROUND(POISSON.DIST(2,5,TRUE),9)", "0.124652019"},
      {"=BINOM.DIST(6,10,0.5,FALSE)", "0.205078125"},
      {"=BINOM.DIST(6,10,0.5,TRUE)", "0.828125"},
      {"=ROUND(BINOM.DIST(5E+8,1E+9,0.5,TRUE),6)", "0.500013"},
      {"=ROUND(GAMMA.DIST(10.00001131,9,2,FALSE),6)", "0.032639"},
      {"=ROUND(GAMMA.DIST(10.00001131,9,2,TRUE),6)", "0.068094"},
      {"=ROUND(GAMMA.INV(0.068094,9,2),4)", "10"},
      {"=ROUND(GAMMA(2.5),9)", "1.329340388"},
      {"=GAMMA(-1)", "#NUM!"},
      {"=ROUND(GAMMALN(4),9)", "1.791759469"},
      {"=ROUND(LOGNORM.DIST(4,3.5,1.2,TRUE),7)", "0.0390836"},
      {"=ROUND(LOGNORM.INV(0.039084,3.5,1.2),4)", "4"},
      {"=ROUND(T.DIST(60,1,TRUE),8)", "0.99469533"},
      {"=ROUND(T.DIST(8,3,FALSE),8)", "0.00073691"},
      {"=ROUND(T.DIST.2T(1.959999998,60),6)", "0.054645"},
      {"=ROUND(T.DIST.RT(1.959999998,60),6)", "0.027322"},
      {"=ROUND(TDIST(1.959999998,60,2),6)", "0.054645"},
      {"=ROUND(T.INV(0.75,2),7)", "0.8164966"},
      {"=ROUND(T.INV.2T(0.546449,60),6)", "0.606533"},
      {"=ROUND(CHISQ.DIST(0.5,1,TRUE),8)", "0.52049988"},
      {"=ROUND(CHISQ.DIST(2,3,FALSE),8)", "0.20755375"},
      {"=ROUND(CHISQ.DIST.RT(18.307,10),7)", "0.0500006"},
      {"=ROUND(CHISQ.INV(0.93,1),8)", "3.28302029"},
      {"=ROUND(CHISQ.INV.RT(0.050001,10),6)", "18.306973"},
      {"=ROUND(F.DIST(15.2069,6,4,TRUE),6)", "0.99"},
      {"=ROUND(F.DIST(15.2069,6,4,FALSE),7)", "0.0012238"},
      {"=ROUND(F.DIST.RT(15.2069,6,4),6)", "0.01"},
      {"=ROUND(F.INV(0.01,6,4),8)", "0.10930991"},
      {"=ROUND(F.INV.RT(0.01,6,4),5)", "15.20686"},
      {"=ROUND(CONFIDENCE.NORM(0.05,2.5,50),9)", "0.692951912"},
      {"=ROUND(CONFIDENCE.T(0.05,1,50),9)", "0.284196855"},
      {"=STANDARDIZE(42,40,1.5)", "1.33333333333333"},
      {"=T.DIST(1,0,TRUE)", "#NUM!"},
  });
}

// Values from the published examples of each function.
TEST(StatisticalFunctions, TestsAndMoreDistributions) {
  // BINOM.INV(6,0.5,0.75) is 4 because three successes reach only 42/64 = 0.656 and four reach
  // 57/64 = 0.891. The A variants check each other: the population variance 678.84 times 10/9 is
  // the sample variance 754.2667, and its root is 26.0546. Arrays whose sizes do not match give
  // #N/A, while an argument outside its range, such as three tails or five hits in four draws,
  // gives #NUM!.
  run_cases({
      {"=ROUND(ERF(0.745),8)", "0.70792892"},
      {"=ROUND(ERF(1),8)", "0.84270079"},
      {"=ROUND(ERF(0,1),8)", "0.84270079"},
      {"=ROUND(ERFC(1),8)", "0.15729921"},
      {"=ROUND(FISHER(0.75),7)", "0.9729551"},
      {"=ROUND(FISHERINV(0.972955),4)", "0.75"},
      {"=FISHER(1)", "#NUM!"},
      {"=ROUND(GAUSS(2),8)", "0.47724987"},
      {"=ROUND(PHI(0.75),9)", "0.301137432"},
      {"=ROUND(WEIBULL.DIST(105,20,100,TRUE),6)", "0.929581"},
      {"=ROUND(WEIBULL.DIST(105,20,100,FALSE),6)", "0.035589"},
      {"=WEIBULL(-1,20,100,TRUE)", "#NUM!"},
      {"=ROUND(BETA.DIST(2,8,10,TRUE,1,3),7)", "0.6854706"},
      {"=ROUND(BETA.DIST(2,8,10,FALSE,1,3),7)", "1.4837646"},
      {"=ROUND(BETA.INV(0.685470581,8,10,1,3),6)", "2"},
      {"=BETA.DIST(4,8,10,TRUE,1,3)", "#NUM!"},
      {"=ROUND(HYPGEOM.DIST(1,4,8,20,TRUE),4)", "0.4654"},
      {"=ROUND(HYPGEOM.DIST(1,4,8,20,FALSE),4)", "0.3633"},
      {"=HYPGEOM.DIST(5,4,8,20,FALSE)", "#NUM!"},
      {"=ROUND(NEGBINOM.DIST(10,5,0.25,TRUE),7)", "0.3135141"},
      {"=ROUND(NEGBINOM.DIST(10,5,0.25,FALSE),7)", "0.0550487"},
      {"=BINOM.INV(6,0.5,0.75)", "4"},
      {"=CRITBINOM(1000000000,0.5,0.5)", "500000000"},  // halving, never a count of a billion steps
      {"=ROUND(T.TEST({3,4,5,8,9,1,2,4,5},{6,19,3,2,14,4,5,17,1},2,1),6)", "0.196016"},
      {"=T.TEST({1,2},{1,2,3},2,1)", "#N/A"},
      {"=T.TEST(A1:A5,D1:D5,3,1)", "#NUM!"},
      {"=ROUND(F.TEST({6,7,9,15,21},{20,28,31,38,40}),8)", "0.64831785"},
      {"=ROUND(CHISQ.TEST({58,35;11,25;10,23},{45.35,47.65;17.56,18.44;16.09,16.91}),7)", "0.0003082"},
      {"=CHISQ.TEST({1,2},{1,2,3})", "#N/A"},
      {"=ROUND(Z.TEST({3,6,7,8,6,5,4,2,1,9},4),6)", "0.090574"},
      {"=ROUND(Z.TEST({3,6,7,8,6,5,4,2,1,9},6),6)", "0.863043"},
      {"=ROUND(STDEVPA({1345,1301,1368,1322,1310,1370,1318,1350,1303,1299}),8)", "26.05455814"},
      {"=ROUND(VARA({1345,1301,1368,1322,1310,1370,1318,1350,1303,1299}),4)", "754.2667"},
      {"=VARPA({1345,1301,1368,1322,1310,1370,1318,1350,1303,1299})", "678.84"},
      {"=VARA(C1:C2)", "0.5"},  // TRUE counts as 1 and a text as 0
  });
}

// The probability of no success in 60 trials at 0.75 is 0.25^60, about 7.5E-37. Rounding that to
// 12 places would leave zero, so the case scales it by 1E+37 first and then checks 13 significant
// digits.
TEST(StatisticalFunctions, BinomialRangesKeepTheirDigitsInTheTails) {
  // A range starting at 0 must equal the cumulative distribution, hence the quotient of 1. The
  // "10" is two results joined: with probability 0, no success is certain (1), and with
  // probability 1, three to nine successes out of ten are impossible (0). Without a fourth
  // argument the range is the single count given.
  run_cases({
      {"=ROUND(BINOM.DIST.RANGE(60,0.75,48),12)", "0.083974967429"},
      {"=ROUND(BINOM.DIST.RANGE(60,0.75,45,50),12)", "0.523629793472"},
      {"=ROUND(BINOM.DIST.RANGE(60,0.75,0)*1E+37,12)", "7.523163845263"},
      {"=BINOM.DIST.RANGE(60,0.75,0,2)/BINOM.DIST(2,60,0.75,TRUE)", "1"},
      {"=BINOM.DIST.RANGE(10,0,0)&BINOM.DIST.RANGE(10,1,3,9)", "10"},
      {"=BINOM.DIST.RANGE(60,0.75,50,48)", "#NUM!"},
      {"=BINOM.DIST.RANGE(60,1.5,1)", "#NUM!"},
  });
}

}  // namespace
}  // namespace formula
