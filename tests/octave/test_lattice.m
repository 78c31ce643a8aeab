% quarlo('lattice', ...) from Octave: the model agrees with lscov's weighted least squares of the
% same regression and reproduces the output through filter(b, a, u); refusals print their message
% and return no model.
1;
function expect_text(out, text)
  if isempty(strfind(out, text))
    error('expected "%s" in output:\n%s', text, out);
  end
end

% Records of y = filter(b, a, u) + noise; the input carries an offset.
function [u, y] = arx(len, b, a, noise, cmplx)
  u = randn(1, len) + 0.7;
  if cmplx
    u = complex(u, randn(1, len));
  end
  y = filter(b, a, u);
  y = y + noise * randn(size(y));
  if cmplx
    y = y + 1i * noise * randn(1, len);
  end
end

% Complex records as one real sequence at twice the rate: the real parts with alternating sign at
% even steps, the imaginary parts interpolated half a sample on at odd steps.
function X = twice_rate(x, count)
  c = [-29 93 -228 475 -890 1552 -2580 4204 -6997 13058 -41428 ...
       -41428 13058 -6997 4204 -2580 1552 -890 475 -228 93 -29] / 65536;
  half = count / 2;
  m = 0:half - 1;
  sgn = (-1) .^ m;
  interp = conv([zeros(1, 10), imag(x)], fliplr(c), 'valid');
  X = zeros(1, count);
  X(1:2:end) = sgn .* real(x(1:half));
  X(2:2:end) = -sgn .* interp(1:half);
end

% The sequences the regression runs on.
function [U, Y] = sequences(u, y, n, cmplx)
  if cmplx
    count = 2 * min([n, numel(u) - 11, numel(y) - 11]);
    U = twice_rate(u, count);
    Y = twice_rate(y, count);
  else
    N = min([n, numel(u), numel(y)]);
    U = real(u(1:N)) - mean(real(u(1:5)));
    Y = real(y(1:N)) - mean(real(y(1:5)));
  end
end

% Weighted least squares: Y[s] on U[s..s-ord+1] and Y[s-1..s-ord], weight lambda^(N-2-s).
function [b, a] = lscov_fit(U, Y, ord, lambda)
  N = numel(U);
  rows = N - 1;
  X = zeros(rows, 2 * ord);
  for k = 1:ord
    X(k:rows, k) = U(1:rows - k + 1)';
    X(k + 1:rows, ord + k) = Y(1:rows - k)';
  end
  w = lambda .^ (N - 2 - (0:rows - 1))';
  theta = lscov(X, Y(1:rows)', w);
  b = theta(1:ord)';
  a = [1, -theta(ord + 1:end)'];
end

randn('state', 24);

% Agreement with lscov, within single precision (growing with the steps the fit remembers).
cases = {
  % cmplx ord len n lambda b a
  {0, 2, 2000, 2000, 1, [0.5 0.2], [1 -0.6 0.2]}
  {0, 4, 3000, 2500, 0.97, [0.4 -0.3 0.25 0.1], [1 -0.5 0.3 -0.2 0.1]}
  {1, 2, 800, 800, 1, [0.5 0.2], [1 -0.6 0.2]}
  {1, 3, 1500, 1000, 0.99, [0.4 -0.3 0.25], [1 -0.5 0.3 -0.2]}
};
for i = 1:numel(cases)
  [cmplx, ord, len, n, lambda, bs, as] = cases{i}{:};
  [u, y] = arx(len, bs, as, 0.3, cmplx);
  [b, a] = quarlo('lattice', u, y, ord, n, cmplx, lambda, 1e-6);
  assert(isequal(size(b), [1 ord]) && isequal(size(a), [1 ord + 1]) && a(1) == 1);
  [U, Y] = sequences(u, y, n, cmplx);
  [bl, al] = lscov_fit(U, Y, ord, lambda);
  memory = numel(U);
  if lambda < 1
    memory = min(memory, 1 / (1 - lambda));
  end
  tol = 2e-5 + 5e-8 * memory;
  d = max(abs([b - bl, a - al])) / max([1, abs(bl), abs(al)]);
  if d > tol
    error('case %d: lattice differs from lscov by %g (tolerance %g)', i, d, tol);
  end
end

% The model is filter's: from records that start at rest (no offset for the five-sample mean to
% remove) it finds the system and reproduces the output record from the input record.
bs = [0.5 -0.2 0.1];
as = [1 -0.7 0.3 -0.1];
u = [zeros(1, 5), randn(1, 1995)];
y = filter(bs, as, u) + 1e-4 * randn(1, 2000);
[b, a] = quarlo('lattice', u, y, 3, 2000, 0, 1, 1e-6);
assert(max(abs([b - bs, a - as])) < 1e-3);
assert(std(y - filter(b, a, u)) < 1e-3 * std(y));

% Fewer than two outputs: the message, and no model.
out = evalc("r = quarlo('lattice', u, y, 3, 2000, 0, 1, 1e-6)");
expect_text(out, "Need 2 lhs arguments");
assert(isempty(r) || isequal(r, 0));

% Refusals print their message and give no model: a is not made (or made empty).
uc = complex(u, u);
refused = {
  "quarlo('lattice', u, y, 3, 2000, 1, 1, 1e-6)", "If Dytpe=1, both u & y must be complex"
  "quarlo('lattice', uc, y, 3, 2000, 1, 1, 1e-6)", "If Dytpe=1, both u & y must be complex"
  "quarlo('lattice', u, y, 3, 2000, 0, 1, 0)", "Quarlo(lattice,...) 8th argument is out of range"
  "quarlo('lattice', u, y, 3, 2000, 0, 1)", "Quarlo(lattice,...) Too few arguments!"
  "quarlo('lattice', u, y, 0, 2000, 0, 1, 1e-6)", "4th argument must be between 2 and 200"
  "quarlo('lattice', u(1:4), y, 3, 2000, 0, 1, 1e-6)", "2nd argument needs at least 5 samples"
  "quarlo('lattice', zeros(1, 0), y, 3, 2000, 0, 1, 1e-6)", "2nd argument needs at least 5 samples"
  "quarlo('lattice', u, [], 3, 2000, 0, 1, 1e-6)", "3rd argument must be row or col vector"
  "quarlo('lattice', uc(1:11), uc, 3, 2000, 1, 1, 1e-6)", "2nd argument needs at least 12 samples"
  "quarlo('lattice', int16(u), y, 3, 2000, 0, 1, 1e-6)", "Expect vector at 2nd argument"
  "quarlo('lattice', sparse(u), y, 3, 2000, 0, 1, 1e-6)", "Expect vector at 2nd argument"
  "quarlo('lattice', single(u), y, 3, 2000, 0, 1, 1e-6)", "Expect vector at 2nd argument"
  "quarlo('lattice', {u}, y, 3, 2000, 0, 1, 1e-6)", "Expect vector at 2nd argument"
  "quarlo('lattice', repmat('u', 1, 300), y, 3, 2000, 0, 1, 1e-6)", "Expect vector at 2nd argument"
  "quarlo('lattice', u, y, 3, 2000, 0, int8(1), 1e-6)", "Expect number at 7th argument"
};
for i = 1:rows(refused)
  clear b a;
  out = evalc(["try, [b, a] = " refused{i, 1} "; catch, end"]);
  expect_text(out, refused{i, 2});
  assert(!exist('a', 'var') || isempty(a));
end

% The shortest complex records (11 samples prime the interpolator) give a model.
[b, a] = quarlo('lattice', uc(1:12), complex(y(1:12), u(1:12)), 2, 32768, 1, 1, 1e-3);
assert(numel(b) == 2 && numel(a) == 3);

disp('octave lattice tests passed');
