% The ready notice of a group over two simulated boxes (QA4 at ids 1 and 2, answering data
% requests after 20 and 40 ms): the Octave function is called once the data of both
% boxes are there (the group is ready when it is called), exactly once, whether the client pumps while they come or only once both have
% come, however long it goes on pumping; the data read after it are the boxes' pattern.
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
for round = 1:4
  notices = {};
  h = quarlo('datareq', 64, [3 6], 'timea', 'callback', 'notice', round);
  assert(h >= 0);
  second = h + 1;  % the ids follow the boxes
  if mod(round, 2) == 0
    % Not pumped until both boxes' receives have completed: both completions wait for the pump,
    % and still one notice comes of them. (Odd rounds pump while the data come in.)
    pause(0.3);
  end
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
