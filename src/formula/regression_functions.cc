#include "formula/regression_functions.h"

#include <cmath>
#include <variant>

#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

// Least-squares work grows with observations times variables squared; past this it is not worked out.
constexpr double max_regression_work = 5e7;
// A variable whose remaining part, after the others are taken out, is this small against its own size
// is a combination of them: the fit is then not unique, and not worked out here.
constexpr double collinear_tolerance = 1e-10;

// Known values of a regression: n observations of y and of k variables x, observation by observation.
struct Observations {
  std::size_t n = 0, k = 0;
  std::vector<double> y;
  std::vector<double> x;  // n * k, x[i * k + j]
  std::int32_t y_rows = 0, y_cols = 0;
  bool variables_in_rows = false;  // y is a row, so each variable of x is a row
};

bool omitted(const Value& v) { return is_blank(v); }

std::variant<Observations, CellError> read_observations(Evaluator& ev, const Value& known_y, const Value& known_x,
                                                        bool logarithmic) {
  auto y_r = matrix_arg(ev, known_y);
  if (auto* e = std::get_if<CellError>(&y_r)) return *e;
  const Array& y = *std::get<ArrayPtr>(y_r);
  Observations o;
  o.y_rows = y.rows;
  o.y_cols = y.cols;
  o.n = y.cells.size();
  for (const auto& v : y.cells) {
    double d = std::get<double>(v);
    if (logarithmic) {
      if (d <= 0) return CellError::Num;
      d = std::log(d);
    }
    o.y.push_back(d);
  }
  if (omitted(known_x)) {
    o.k = 1;
    for (std::size_t i = 0; i < o.n; ++i) o.x.push_back(static_cast<double>(i + 1));
    return o;
  }
  auto x_r = matrix_arg(ev, known_x);
  if (auto* e = std::get_if<CellError>(&x_r)) return *e;
  const Array& x = *std::get<ArrayPtr>(x_r);
  const auto n = static_cast<std::int32_t>(o.n);
  if (y.cols == 1) {
    if (x.rows != n) return CellError::Ref;
    o.k = static_cast<std::size_t>(x.cols);
    for (const auto& v : x.cells) o.x.push_back(std::get<double>(v));
  } else if (y.rows == 1) {
    if (x.cols != n) return CellError::Ref;
    o.k = static_cast<std::size_t>(x.rows);
    o.variables_in_rows = true;
    for (std::int32_t i = 0; i < n; ++i)
      for (std::int32_t j = 0; j < x.rows; ++j) o.x.push_back(std::get<double>(x.at(j, i)));
  } else {
    if (x.rows != y.rows || x.cols != y.cols) return CellError::Ref;
    o.k = 1;
    for (const auto& v : x.cells) o.x.push_back(std::get<double>(v));
  }
  return o;
}

struct Fit {
  std::vector<double> b;  // one coefficient per variable, in the variables' order
  double intercept = 0;
  std::vector<double> se;  // standard errors of b
  double se_intercept = 0;
  double ssreg = 0, ssresid = 0, df = 0, r2 = 0;
};

// Ordinary least squares by Householder QR on the centred variables (when there is a constant), which
// keeps its precision where the normal equations would lose it.
std::variant<Fit, CellError> least_squares(const Observations& o, bool with_constant) {
  const std::size_t n = o.n, k = o.k;
  if (static_cast<double>(n) * static_cast<double>(k) * static_cast<double>(k) > max_regression_work)
    return CellError::NotImplemented;
  if (n < k + (with_constant ? 1 : 0) || k == 0) return CellError::NotImplemented;
  std::vector<double> x_mean(k, 0.0);
  double y_mean = 0;
  if (with_constant) {
    for (std::size_t i = 0; i < n; ++i) {
      y_mean += o.y[i];
      for (std::size_t j = 0; j < k; ++j) x_mean[j] += o.x[i * k + j];
    }
    y_mean /= static_cast<double>(n);
    for (auto& m : x_mean) m /= static_cast<double>(n);
  }
  // Column-major working copy of the design, and the right-hand side.
  std::vector<double> a(n * k);
  std::vector<double> column_norm(k, 0.0);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      a[j * n + i] = o.x[i * k + j] - x_mean[j];
      column_norm[j] += a[j * n + i] * a[j * n + i];
    }
  std::vector<double> rhs(n);
  for (std::size_t i = 0; i < n; ++i) rhs[i] = o.y[i] - y_mean;
  for (std::size_t j = 0; j < k; ++j) {
    double norm = 0;
    for (std::size_t i = j; i < n; ++i) norm += a[j * n + i] * a[j * n + i];
    norm = std::sqrt(norm);
    if (norm <= collinear_tolerance * std::sqrt(column_norm[j]) || norm == 0) return CellError::NotImplemented;
    const double alpha = a[j * n + j] > 0 ? -norm : norm;
    // v = column - alpha e_j, kept in place; its squared length is 2 norm^2 - 2 alpha a_jj.
    const double vnorm2 = 2 * norm * norm - 2 * alpha * a[j * n + j];
    a[j * n + j] -= alpha;
    auto reflect = [&](double* col) {
      double dot = 0;
      for (std::size_t i = j; i < n; ++i) dot += a[j * n + i] * col[i];
      const double f = 2 * dot / vnorm2;
      for (std::size_t i = j; i < n; ++i) col[i] -= f * a[j * n + i];
    };
    for (std::size_t c = j + 1; c < k; ++c) reflect(&a[c * n]);
    reflect(rhs.data());
    a[j * n + j] = alpha;  // the diagonal of R; the rest of the reflector is no longer needed
    for (std::size_t i = j + 1; i < n; ++i) a[j * n + i] = 0;
  }
  auto r = [&](std::size_t row, std::size_t col) { return a[col * n + row]; };
  Fit fit;
  fit.b.assign(k, 0.0);
  for (std::size_t j = k; j-- > 0;) {
    double s = rhs[j];
    for (std::size_t c = j + 1; c < k; ++c) s -= r(j, c) * fit.b[c];
    fit.b[j] = s / r(j, j);
  }
  fit.intercept = y_mean;
  for (std::size_t j = 0; j < k; ++j) fit.intercept -= fit.b[j] * x_mean[j];

  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double predicted = fit.intercept;
    for (std::size_t j = 0; j < k; ++j) predicted += fit.b[j] * o.x[i * k + j];
    const double residual = o.y[i] - predicted;
    fit.ssresid += residual * residual;
    const double from_mean = o.y[i] - y_mean;
    total += from_mean * from_mean;
  }
  fit.ssreg = total - fit.ssresid;
  fit.r2 = total == 0 ? std::nan("") : fit.ssreg / total;
  fit.df = static_cast<double>(n - k - (with_constant ? 1 : 0));

  // (R'R)^-1 = R^-1 R^-T gives the variances of b up to the residual variance.
  std::vector<double> r_inverse(k * k, 0.0);  // upper triangular, row-major
  for (std::size_t col = 0; col < k; ++col) {
    r_inverse[col * k + col] = 1 / r(col, col);
    for (std::size_t row = col; row-- > 0;) {
      double s = 0;
      for (std::size_t m = row + 1; m <= col; ++m) s += r(row, m) * r_inverse[m * k + col];
      r_inverse[row * k + col] = -s / r(row, row);
    }
  }
  const double sigma2 = fit.ssresid / fit.df;
  fit.se.assign(k, 0.0);
  double intercept_variance = with_constant ? 1.0 / static_cast<double>(n) : 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    double diagonal = 0;
    for (std::size_t m = i; m < k; ++m) diagonal += r_inverse[i * k + m] * r_inverse[i * k + m];
    fit.se[i] = std::sqrt(sigma2 * diagonal);
  }
  if (with_constant) {
    // x_mean' (R'R)^-1 x_mean = |R^-T x_mean|^2
    for (std::size_t m = 0; m < k; ++m) {
      double s = 0;
      for (std::size_t i = 0; i <= m; ++i) s += r_inverse[i * k + m] * x_mean[i];
      intercept_variance += s * s;
    }
    fit.se_intercept = std::sqrt(sigma2 * intercept_variance);
  }
  return fit;
}

bool constant_arg(Evaluator& ev, Args args, std::size_t index, std::variant<bool, CellError>& out) {
  if (index >= args.size() || omitted(args[index])) {
    out = true;
    return true;
  }
  out = bool_arg(ev, args[index]);
  return std::holds_alternative<bool>(out);
}

Value number_or_num(double v) { return std::isfinite(v) ? Value(v) : Value(CellError::Num); }

// LINEST and LOGEST: the coefficients (last variable first, then the constant), and with stats four
// more rows: standard errors; r squared and the standard error of y; F and the degrees of freedom; the
// regression and residual sums of squares.
template <bool Logarithmic>
Value fn_linest(Evaluator& ev, Args args) {
  std::variant<bool, CellError> with_constant, with_stats;
  if (!constant_arg(ev, args, 2, with_constant)) return std::get<CellError>(with_constant);
  if (args.size() > 3 && !omitted(args[3])) with_stats = bool_arg(ev, args[3]);
  else
    with_stats = false;
  if (auto* e = std::get_if<CellError>(&with_stats)) return *e;
  const bool constant = std::get<bool>(with_constant), stats = std::get<bool>(with_stats);
  auto o_r = read_observations(ev, args[0], args.size() > 1 ? args[1] : Value(Blank{}), Logarithmic);
  if (auto* e = std::get_if<CellError>(&o_r)) return *e;
  const Observations& o = std::get<Observations>(o_r);
  auto fit_r = least_squares(o, constant);
  if (auto* e = std::get_if<CellError>(&fit_r)) return *e;
  const Fit& fit = std::get<Fit>(fit_r);
  const std::size_t k = o.k;
  const auto cols = static_cast<std::int32_t>(k + 1);
  const std::int32_t rows = stats ? 5 : 1;
  auto shown = [](double v) { return number_or_num(Logarithmic ? std::exp(v) : v); };
  std::vector<Value> out(static_cast<std::size_t>(rows) * (k + 1), Value(CellError::NA));
  for (std::size_t j = 0; j < k; ++j) out[k - 1 - j] = shown(fit.b[j]);
  out[k] = constant ? shown(fit.intercept) : Value(Logarithmic ? 1.0 : 0.0);
  if (stats) {
    const std::size_t w = k + 1;
    for (std::size_t j = 0; j < k; ++j) out[w + k - 1 - j] = number_or_num(fit.se[j]);
    out[w + k] = constant ? number_or_num(fit.se_intercept) : Value(CellError::NA);
    out[2 * w] = number_or_num(fit.r2);
    out[2 * w + 1] = number_or_num(std::sqrt(fit.ssresid / fit.df));
    out[3 * w] = number_or_num(fit.ssreg / static_cast<double>(k) / (fit.ssresid / fit.df));
    out[3 * w + 1] = fit.df;
    out[4 * w] = number_or_num(fit.ssreg);
    out[4 * w + 1] = number_or_num(fit.ssresid);
  }
  return make_array(rows, cols, std::move(out));
}

// TREND and GROWTH: the fitted values at new x (the known x when left out), in the shape of the new x
// for one variable, one value per observation (a row or a column as the known y) for several.
template <bool Logarithmic>
Value fn_trend(Evaluator& ev, Args args) {
  std::variant<bool, CellError> with_constant;
  if (!constant_arg(ev, args, 3, with_constant)) return std::get<CellError>(with_constant);
  auto o_r = read_observations(ev, args[0], args.size() > 1 ? args[1] : Value(Blank{}), Logarithmic);
  if (auto* e = std::get_if<CellError>(&o_r)) return *e;
  const Observations& o = std::get<Observations>(o_r);
  auto fit_r = least_squares(o, std::get<bool>(with_constant));
  if (auto* e = std::get_if<CellError>(&fit_r)) return *e;
  const Fit& fit = std::get<Fit>(fit_r);
  const std::size_t k = o.k;
  auto predict = [&](const double* x, std::size_t stride) {
    double v = fit.intercept;
    for (std::size_t j = 0; j < k; ++j) v += fit.b[j] * x[j * stride];
    return number_or_num(Logarithmic ? std::exp(v) : v);
  };
  std::vector<Value> out;
  if (args.size() < 3 || omitted(args[2])) {
    for (std::size_t i = 0; i < o.n; ++i) out.push_back(predict(&o.x[i * k], 1));
    return make_array(o.y_rows, o.y_cols, std::move(out));
  }
  auto new_r = matrix_arg(ev, args[2]);
  if (auto* e = std::get_if<CellError>(&new_r)) return *e;
  const Array& nx = *std::get<ArrayPtr>(new_r);
  std::vector<double> values;
  for (const auto& v : nx.cells) values.push_back(std::get<double>(v));
  if (k == 1) {
    for (double v : values) out.push_back(predict(&v, 1));
    return make_array(nx.rows, nx.cols, std::move(out));
  }
  if (o.variables_in_rows) {
    if (static_cast<std::size_t>(nx.rows) != k) return CellError::Ref;
    for (std::int32_t c = 0; c < nx.cols; ++c)
      out.push_back(predict(&values[static_cast<std::size_t>(c)], static_cast<std::size_t>(nx.cols)));
    return make_array(1, nx.cols, std::move(out));
  }
  if (static_cast<std::size_t>(nx.cols) != k) return CellError::Ref;
  for (std::int32_t r = 0; r < nx.rows; ++r) out.push_back(predict(&values[static_cast<std::size_t>(r) * k], 1));
  return make_array(nx.rows, 1, std::move(out));
}

}  // namespace

void add_regression_functions(std::vector<FunctionCode>& t) {
  t.push_back({"LINEST", fn_linest<false>});
  t.push_back({"LOGEST", fn_linest<true>});
  t.push_back({"TREND", fn_trend<false>});
  t.push_back({"GROWTH", fn_trend<true>});
}

}  // namespace formula
