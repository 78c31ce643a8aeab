% Data requests from Octave against two simulated boxes (QA4 at ids 1 and 2): "datareq", polling
% "datardy", "dataget" of time blocks with the values and overload list the boxes' data pattern
% gives, a ready notice through an Octave function, and the refusals.
1;
function expect_text(out, text)
  if isempty(strfind(out, text))
    error('expected "%s" in output:\n%s', text, out);
  end
end

% The boxes' pattern: element i (from 0) of input c (from 1) of request r, real part, as a float.
function v = pattern(r, c, i)
  v = (mod(r * 7919 + c * 104729 + i * 31, 60001) - 30000) / 8;
end

function notice(arg, r, h)
  global notices
  notices{end + 1} = {arg, r, h};
end

image = getenv('QUARLO_TEST_FIRMWARE');
assert(quarlo('ioinit', image) == 8);
quarlo('inpset', 1:8, 1024);

% Reads one group: polls "datardy" (letting the completions through), then "dataget".
function [x, ovl, seq] = read_group(h)
  for k = 1:200
    r = quarlo('datardy', h);
    if r != 0
      break;
    end
    quarlo('delayms', 5, 1);
  end
  assert(r > 0);
  [x, ovl, seq] = quarlo('dataget', h);
end

noe = 300;
i = (0:noe - 1)';
% Ids 0 and 1, then 2 and 3, then 4 and 5: a request of each box per group.
for g = 0:2
  chans = [1 + g, 6 + g];
  h = quarlo('datareq', noe, chans, 'timea');
  assert(h == 2 * g);
  evalc('[x, ovl, seq] = read_group(h);');
  assert(isequal(size(x), [noe 2]));
  assert(isequal(x(:, 1), pattern(2 * g, chans(1), i)));
  assert(isequal(x(:, 2), pattern(2 * g + 1, chans(2), i)));
  assert(isequal(seq, [mod(5 * h + 1, 32) + 1; 1000 * h + chans(1)]));
  if g == 2
    assert(isequal(ovl, 8));  % the pattern overloads input 8 of request 5
  else
    assert(isequal(ovl, 0));
  end
end

% A ready notice: the function is called once, with the argument, numavgs and the handle.
global notices
notices = {};
h = quarlo('datareq', 64, [2 7], 'timea', 'callback', 'notice', 'tag');
for k = 1:100
  quarlo('delayms', 5, 1);
  if !isempty(notices)
    break;
  end
end
assert(numel(notices) == 1);
assert(strcmp(notices{1}{1}, 'tag') && notices{1}{2} == 10 + h + 1 && notices{1}{3} == h);
[x, ovl] = quarlo('dataget', h);
assert(isequal(x(:, 2), pattern(h + 1, 7, (0:63)')));
out = evalc("quarlo('dataget', h)");
expect_text(out, 'DataGet must have at least 2 output arguments');
out = evalc("[x, ovl] = quarlo('dataget', h)");
expect_text(out, 'data not requested');

% Requests of more than one transfer piece (4 x 12000 elements) beside a small one on the same box
% and function, read last first: every value as the pattern says.
hs = [quarlo('datareq', 12000, 1:4, 'timea'), quarlo('datareq', 16, 2, 'timea'), ...
      quarlo('datareq', 12000, 1:4, 'timea')];
assert(all(hs >= 0));
for h = fliplr(hs)
  evalc('[x, ovl] = read_group(h);');
  if h == hs(2)
    assert(isequal(x, pattern(h, 2, (0:15)')));
  else
    assert(isequal(x, pattern(h, 1:4, (0:11999)')));
  end
end

% Refusals: nothing is requested.
out = evalc("h = quarlo('datareq', 10, [1 1], 'timea')");
expect_text(out, 'channel 1 requested twice');
assert(h == -1);
out = evalc("h = quarlo('datareq', 10, int32([1 2]), 'timea')");
expect_text(out, 'Expect vector at 3rd argument');
assert(quarlo('dataabort', 3) == 0);
quarlo('debug', -79);
