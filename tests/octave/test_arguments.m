% Arguments as Octave scripts really make them: sparse and complex values, cells and other
% classes, empty values, strings of 20, 120 and 300 characters in the keyword, argument and
% file-name positions, huge and negative numbers, and outputs of commands that fail.
1;
function expect_text(out, text)
  if isempty(strfind(out, text))
    error('expected "%s" in output:\n%s', text, out);
  end
end

function expect_flags(flags)
  got = quarlo('debug', -91);
  if got != flags
    error('debug flags are %d, expected %d', got, flags);
  end
end

quarlo('ioinit', 'quarlo.out', 1);  % no hardware

% ---- sparse and other storage: refused with the decoders' own message, never read past ----
quarlo('debug', 3);
out = evalc("quarlo('debug', sparse([5 zeros(1, 30)]))");
expect_text(out, "Quarlo(debug,...) Expect number at 2nd argument\n");
out = evalc("quarlo('debug', sparse([0 3]))");
expect_text(out, "Quarlo(debug,...) Expect number at 2nd argument\n");
out = evalc("g = quarlo('get', 'inpgain', sparse([1 2]))");
expect_text(out, "Quarlo(get,...) Expect vector at 3rd argument\n");
assert(isempty(g));
classes = {{1}, true, single(1), int8(1), uint16(1), struct('a', 1)};
for k = 1:numel(classes)
  v = classes{k};
  out = evalc("quarlo('debug', v)");
  expect_text(out, "Quarlo(debug,...) Expect number at 2nd argument\n");
end
expect_flags(3);

% A complex value is read by its real part.
quarlo('debug', 1 + 2i);
expect_flags(1);
quarlo('debug', 3);

% ---- strings longer than their buffers: cut as the decoders say, never stale text ----
for len = [20 120 300]
  % Keyword position: no keyword is that long, so it is illegal; it never runs the last command.
  quarlo('debug', 3);
  out = evalc("quarlo(['debug' repmat(' ', 1, len - 5)], 1)");
  expect_text(out, "Illegal string at 1st argument\n");
  expect_flags(3);

  % Argument position: "get" with a long sub-keyword after a good one.
  assert(quarlo('get', 'bias') == 0);
  out = evalc("g = quarlo('get', ['bias' repmat('s', 1, len - 4)])");
  expect_text(out, "Illegal string at 2nd argument\n");
  assert(isempty(g));

  % The echo shows the first 19 characters of a string.
  text = char('a' + mod((0:len - 1) + len, 26));  % a new head each time: no "=" repeat
  out = evalc("quarlo('process', text)");
  expect_text(out, ["quarlo(process," text(1:19) ")"]);
end

% File-name position: "help" hands the first 119 characters to the desktop's opener, and never
% the previous name. A stand-in opener records its argument.
dir = tempname();
mkdir(dir);
opener = fullfile(dir, 'xdg-open');
fid = fopen(opener, 'w');
fprintf(fid, "#!/bin/sh\nprintf '%%s' \"$1\" > '%s/arg'\n", dir);
fclose(fid);
system(['chmod +x ' opener]);
oldpath = getenv('PATH');
setenv('PATH', [dir ':' oldpath]);
quarlo('debug', 1);
for len = [20 120 300]
  quarlo('help', 'previous.pdf');
  name = char('A' + mod(0:len - 1, 26));
  quarlo('help', name);
  got = fileread(fullfile(dir, 'arg'));
  assert(strcmp(got, name(1:min(len, 119))), 'help opened "%s"', got);
end
setenv('PATH', oldpath);
confirm_recursive_rmdir(false, 'local');
rmdir(dir, 's');

% ---- huge and negative numbers keep their messages whole ----
cases = {1e300, "Quarlo(debug,... 1e+300) 2nd argument must be between -400 and 32\n";
         -1e300, "Quarlo(debug,... -1e+300) 2nd argument must be between -400 and 32\n";
         -5e9, "Quarlo(debug,... -5000000000) 2nd argument must be between -400 and 32\n";
         -401, "Quarlo(debug,... -401) 2nd argument must be between -400 and 32\n";
         Inf, "Quarlo(debug,... inf) 2nd argument must be between -400 and 32\n"};
quarlo('debug', 1);
for k = 1:rows(cases)
  v = cases{k, 1};
  out = evalc("quarlo('debug', v)");
  expect_text(out, cases{k, 2});
end
expect_flags(1);
quarlo('debug', 3);
out = evalc("quarlo('process', [1e300 -1e300 -2.5])");
expect_text(out, "quarlo(process,[1e+300 -1e+300 -2.5 ])");

% ---- outputs of commands that fail are empty, so the script goes on ----
quarlo('debug', 1);
out = evalc("g = quarlo('get', 'inpgain', [1 99])");
expect_text(out, "Quarlo(get,...) Invalid channel number\n");
assert(isempty(g));
out = evalc("g = quarlo('get')");
expect_text(out, "Quarlo(get,...) Too few arguments!\n");
assert(isempty(g));
out = evalc("g = quarlo('get', 5)");
expect_text(out, "Quarlo(get,...) Expect string at 2nd argument\n");
assert(isempty(g));
out = evalc("g = quarlo('get', 'inpgain', [])");
expect_text(out, "Quarlo(get,...) 3rd argument must be row or col vector\n");
assert(isempty(g));
g = quarlo('get', 'inpgain', zeros(1, 0));
assert(isempty(g));
g = quarlo('get', 'inpgain', [1; 2]);
assert(isequal(size(g), [2 1]) && all(abs(g - 10) < 1e-3));
[a, b] = quarlo('get', 'bias');
assert(a == 0 && isempty(b));
out = evalc("[n, o, w] = quarlo('ioinit', 5)");
expect_text(out, "2nd arg must be filename string\n");
assert(n == 0 && isempty(o) && isempty(w));

disp('octave argument tests passed');
