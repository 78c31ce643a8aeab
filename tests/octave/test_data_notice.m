% The ready notice of a group over two simulated boxes (QA4 at ids 1 and 2; the second answers
% data requests 30 ms later than the first): the Octave function is called once the data of both
% boxes are there, exactly once, however long the client goes on pumping; the data read after it
% are the boxes' pattern.
1;
function notice(arg, r, h)
  global notices
  notices{end + 1} = {arg, r, h, quarlo('datardy', h)};
end

% The boxes' pattern: element i (from 0) of input c (from 1) of request r, real part, as a float.
function v = pattern(r, c, i)
  v = (mod(r * 7919 + c * 104729 + i * 31, 60001) - 30000) / 8;
end

image = getenv('QUARLO_TEST_FIRMWARE');
assert(quarlo('ioinit', image) == 8);
quarlo('inpset', 1:8, 1024);

global notices
for round = 1:3
  notices = {};
  h = quarlo('datareq', 64, [3 6], 'timea', 'callback', 'notice', round);
  assert(h >= 0);
  second = h + 1;  % the ids follow the boxes
  % The first box's data alone raise nothing.
  quarlo('delayms', 10, 1);
  assert(isempty(notices));
  for k = 1:200
    quarlo('delayms', 5, 1);
    if !isempty(notices)
      break;
    end
  end
  % Pumping on past the notice brings no second one.
  quarlo('delayms', 100, 1);
  assert(numel(notices) == 1);
  % Argument, numavgs of the group's last request, handle; the group was ready when called.
  assert(isequal(notices{1}(1:3), {round, 10 + second, h}));
  assert(notices{1}{4} == 10 + second);
  [x, ovl] = quarlo('dataget', h);
  assert(isequal(x, [pattern(h, 3, (0:63)'), pattern(second, 6, (0:63)')]));
  quarlo('delayms', 50, 1);
  assert(numel(notices) == 1);
end
quarlo('debug', -79);
