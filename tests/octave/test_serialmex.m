% serialmex() from Octave over two pseudo-terminals linked by socat: argument checks and their
% messages, exact bytes both ways, settings and time-outs, notification callbacks on Octave's
% thread, and paced writes in process and through cwatch95.
1;

function expect_error(args, text)
  try
    serialmex(args{:});
  catch e
    if ! strcmp(e.message, ['serialmex: ' text])
      error('serialmex(%s): expected "%s", got "%s"', disp(args), text, e.message);
    end
    return;
  end
  error('serialmex(%s): expected the error "%s"', disp(args), text);
end

% Callbacks: collect what arrives, fail, answer on the same port, close the port.
function collect(h, d)
  global got;
  got{end + 1} = {h, d};
end
function failing(h, d)
  error('the callback broke');
end
function echo_back(h, d)
  serialmex('write', h, [d '!']);
end
function close_own(h, d)
  global got;
  got{end + 1} = {h, d};
  serialmex('close', h);
end

% Runs pending callbacks (serialmex with no arguments) until n have arrived, at most 5 s.
function wait_for(n)
  global got;
  t = tic;
  while numel(got) < n && toc(t) < 5
    serialmex();
    pause(0.005);
  end
  assert(numel(got) >= n, 'only %d of %d callbacks arrived', numel(got), n);
end

function quick(h)
  serialmex('timeout', h, struct('ReadIntervalTimeout', 0, 'ReadTotalTimeoutMultiplier', 0, ...
                                 'ReadTotalTimeoutConstant', 100));
end

global got;

% Two linked lines: COM1 <-> COM2, in a folder of their own.
dir = tempname();
mkdir(dir);
[sin, sout, socat_pid] = popen2('socat', {['PTY,link=' dir '/COM1,rawer'], ...
                                         ['PTY,link=' dir '/COM2,rawer']});
assert(socat_pid > 0, 'socat did not start');
t = tic;
while ! (exist([dir '/COM1'], 'file') && exist([dir '/COM2'], 'file')) && toc(t) < 5
  pause(0.01);
end
setenv('QUARLO_COM_DIR', dir);

unwind_protect
  % The banner comes with the first call only; commands ignore case.
  out = evalc("h1 = serialmex('OPEN', 'COM1:baud=19200 parity=N data=8 stop=1');");
  assert(strcmp(out, sprintf('\t\tOrvane Serialmex V1.4\n')));
  h2 = serialmex('open', 'COM2', 4096);
  assert(serialmex('state', h1).BaudRate == 19200);
  quick(h1);
  quick(h2);

  % An open port keeps the module loaded: a clear neither closes ports nor reloads it.
  clear serialmex;
  assert(isempty(evalc("serialmex('write', h1, 'k');")));
  assert(strcmp(serialmex('read', h2, 1), 'k'));

  % Argument checks, with the values scripts produce.
  cases = {
    {5}, 'First argument must be a string.'
    {'averyveryverylongcommand'}, 'Invalid command.'
    {'bogus'}, 'Invalid command.'
    {'open'}, 'Wrong number of input arguments.'
    {'open', 5}, 'Comport must be a string.'
    {'open', 'COM2', [1 2]}, 'Queuesize must be scalar.'
    {'open', 'COM2', {4}}, 'Queuesize must be scalar.'
    {'open', 'COM2', 0}, 'Queuesize must be positive.'
    {'open', 'COM2', NaN}, 'Queuesize must be positive.'
    {'open', 'COM2', 1e20}, 'Queuesize too large.'
    {'open', 'COM2', 10, -1}, 'Queuesize argument must be positive.'
    {'open', 'COM2'}, "Couln't open comm device"
    {'open', 'COM99'}, "Couln't open comm device"
    {'open', repmat('x', 1, 300)}, "Couln't open comm device"
    {'close'}, 'Too few input arguments.'
    {'close', h1, h2}, 'Too few input arguments.'
    {'close', 'x'}, 'Handle should be scalar.'
    {'close', true}, 'Handle should be scalar.'
    {'close', 12345}, 'Could not close handle'
    {'close', NaN}, 'Could not close handle'
    {'read'}, 'Wrong number of input arguments.'
    {'read', []}, 'Handle must be scalar'
    {'read', h2, 0}, 'Number of characters must be positive'
    {'read', h2, NaN}, 'Number of characters must be positive'
    {'read', h2, -3}, 'Number of characters must be positive'
    {'read', h2, Inf}, 'Number of characters too large.'
    {'read', h2, 'ab'}, 'Argument must be a character or a scalar'
    {'read', h2, {1}}, 'Argument must be a character or a scalar'
    {'read', h2, ''}, 'Argument must be a character or a scalar'
    {'read', 12345}, 'ReadFile failed'
    {'write', h1}, 'Wrong number of input arguments'
    {'write', h1, [1 2]}, 'data must be a characters or bytes'
    {'write', h1, int16(1)}, 'data must be a characters or bytes'
    {'write', h1, {'x'}}, 'data must be a characters or bytes'
    {'write', 12345, 'x'}, 'Failed to write to device.'
    {'state'}, 'Wrong number of input arguments.'
    {'state', 'h'}, 'filehandle must be scalar.'
    {'state', h1, 5}, 'dcb must be a struct.'
    {'state', h1, struct('BaudRate', {1, 2})}, 'dcb must be a struct.'
    {'state', 12345}, 'Could not get comm state.'
    {'state', h1, struct('BaudRate', NaN)}, 'Bad value for field BaudRate.'
    {'state', h1, struct('BaudRate', 'fast')}, 'Bad value for field BaudRate.'
    {'state', h1, struct('XonLim', [1 2])}, 'Bad value for field XonLim.'
    {'state', h1, struct('ByteSize', 9)}, 'Failed to set comm state.'
    {'timeout', h1, 5}, 'cto must be a struct.'
    {'timeout', 12345}, 'Could not get comm timeouts.'
    {'timeout', h1, struct('ReadIntervalTimeout', Inf)}, 'Bad value for field ReadIntervalTimeout.'
    {'notify'}, 'Wrong number of input arguments.'
    {'notify', h2, 5}, 'Callback must be a string.'
    {'notify', h2, {'collect'}}, 'Callback must be a string.'
    {'notify', h2, 'collect', ''}, 'TermChar must be a character.'
    {'notify', h2, 'collect', 'ab'}, 'TermChar must be a character.'
    {'notify', h2, repmat('a', 1, 65)}, "Callback function's name too long."
    {'notify', 12345, 'collect'}, 'Could not get comm state.'
    {'cwatch', 'COM1'}, 'Wrong number of input arguments.'
    {'cwatch', 1, 'x'}, 'Comport must be a string.'
    {'cwatch', 'COM1', 1.5}, 'data must be a characters or bytes'
    {'cwatch', 'COM1', 'x', [1 2]}, 'time must be scalar.'
    {'cwatch', 'COM1', 'x', -1}, 'time must be positive.'
    {'cwatch', 'COM1', 'x', NaN}, 'time must be positive.'
    {'cwatch', 'COM1', 'x', 1e12}, 'time too large.'
    {'cwatch', 'COM1', 'x'}, "Couln't open comm device"
  };
  for i = 1:rows(cases)
    expect_error(cases{i, 1}, cases{i, 2});
  end
  % A bad control string closes the port again: it opens afterwards.
  serialmex('close', h1);
  expect_error({'open', 'COM1:baud=fast'}, 'Error in device control string.');
  expect_error({'open', 'COM1', 0.5}, 'Failed to set queue sizes.');
  h1 = serialmex('open', 'COM1');
  quick(h1);

  % Exact bytes both ways; handles of any numeric class.
  assert(serialmex('write', int32(h1), uint8([0 255 13 10 65])) == 5);
  r = serialmex('read', single(h2), 10);
  assert(ischar(r) && isequal(double(r), [0 255 13 10 65]));
  assert(serialmex('write', sparse(h1), int8([-1 0 1])) == 3);
  assert(isequal(double(serialmex('read', h2, 3)), [255 0 1]));
  assert(serialmex('write', h1, ['AB' char(0) 'CD']) == 2);  % text ends at its zero byte
  assert(strcmp(serialmex('read', h2, 10), 'AB'));
  assert(serialmex('write', complex(h1, 0), uint8([])) == 0);

  % Lines up to a terminator; nothing but an empty text after the time-out.
  serialmex('write', h1, sprintf('OK\rA;B;'));
  assert(strcmp(serialmex('read', h2), 'OK'));
  assert(strcmp(serialmex('read', h2, ';'), 'A'));
  assert(strcmp(serialmex('read', h2, ';'), 'B'));
  r = serialmex('read', h2);
  assert(ischar(r) && isempty(r));

  % Settings: unchanged round trip, one member alone, members without a Linux counterpart.
  s = serialmex('state', h1);
  assert(numel(fieldnames(s)) == 24 && strcmp(fieldnames(s){24}, 'EvtChar'));
  serialmex('state', h1, s);
  assert(isequal(serialmex('state', h1), s));
  serialmex('state', h1, struct('BaudRate', 57600, 'Unrelated', 'ignored'));
  s2 = serialmex('state', h1);
  assert(s2.BaudRate == 57600);
  s2.BaudRate = s.BaudRate;
  assert(isequal(s2, s));
  serialmex('state', h1, struct('XonChar', -1, 'fDtrControl', 6, 'XoffLim', 70000.9, ...
                                'fNull', true));
  s3 = serialmex('state', h1);
  assert(s3.XonChar == -1 && s3.fDtrControl == 2 && s3.XoffLim == 4464 && s3.fNull == 1);
  to = serialmex('timeout', h1);
  assert(to.ReadTotalTimeoutConstant == 100 && to.WriteTotalTimeoutConstant == 5000);
  serialmex('timeout', h1, struct('ReadIntervalTimeout', -1));
  assert(serialmex('timeout', h1).ReadIntervalTimeout == 4294967295);
  quick(h1);

  % Notification: every line of a burst reaches the callback, on Octave's thread.
  got = {};
  serialmex('notify', h2, 'collect');
  serialmex('write', h1, uint8([double('hello') 13 double('wor') 0 255 double('ld') 13]));
  wait_for(2);
  assert(isequal(got{1}, {h2, 'hello'}));
  assert(isequal(got{2}, {h2, ['wor' char([0 255]) 'ld']}));

  % Without terminator (char(0)) every byte is a callback of its own.
  got = {};
  serialmex('notify', h2, 'collect', char(0));
  serialmex('write', h1, 'xyz');
  wait_for(3);
  assert(isequal(cellfun(@(c) c{2}, got, 'UniformOutput', false), {'x', 'y', 'z'}));

  % A failing callback is reported and changes nothing else.
  serialmex('notify', h2, 'failing');
  serialmex('write', h1, sprintf('boom\r'));
  t = tic;
  out = '';
  while isempty(out) && toc(t) < 5
    out = evalc('serialmex();');
    pause(0.005);
  end
  assert(! isempty(strfind(out, 'serialmex: callback failing failed')), out);

  % A callback may use the port itself.
  serialmex('notify', h2, 'echo_back');
  serialmex('write', h1, sprintf('ping\r'));
  t = tic;
  r = '';
  while isempty(r) && toc(t) < 5
    serialmex();
    r = serialmex('read', h1, 5);
  end
  assert(strcmp(r, 'ping!'));

  % After notify(h) no callback comes; the bytes wait for a read.
  got = {};
  serialmex('notify', h2, 'collect');
  serialmex('notify', h2);
  serialmex('write', h1, sprintf('later\r'));
  pause(0.1);
  serialmex();
  assert(isempty(got));
  assert(strcmp(serialmex('read', h2), 'later'));

  % A callback that closes its own port.
  got = {};
  serialmex('notify', h2, 'close_own');
  serialmex('write', h1, sprintf('one\rtwo\r'));
  wait_for(1);
  assert(numel(got) == 1 && strcmp(got{1}{2}, 'one'));
  expect_error({'read', h2}, 'ReadFile failed');

  % Paced writes: 3 bytes, 100 ms apart, in process and through cwatch95.
  serialmex('close', h1);
  h2 = serialmex('open', 'COM2');
  quick(h2);
  run_dir = tempname();
  mkdir(run_dir);
  assert(system(['chmod 700 ' run_dir]) == 0);
  setenv('XDG_RUNTIME_DIR', run_dir);
  for companion = [false true]
    setenv('QUARLO_CWATCH95', num2str(companion));
    t = tic;
    serialmex('cwatch', 'COM1', uint8([0 13 255]), 100);
    took = toc(t);
    assert(took >= 0.2, 'paced write took %.3f s', took);
    assert(isequal(double(serialmex('read', h2, 3)), [0 13 255]));
    printf('cwatch (companion %d): 3 bytes, 100 ms pause: %.0f ms\n', companion, took * 1000);
  end
  unsetenv('QUARLO_CWATCH95');
  serialmex('close', h2);
  % With no port open the module may go; going, it ends the companion, which takes its socket.
  assert(exist([run_dir '/quarlo-cwatch95.sock'], 'file') != 0);
  clear serialmex;
  assert(! exist([run_dir '/quarlo-cwatch95.sock'], 'file'));
  confirm_recursive_rmdir(false, 'local');
  rmdir(run_dir, 's');
unwind_protect_cleanup
  % Octave's children inherit its blocked signals: only SIGKILL stops socat for sure.
  kill(socat_pid, 9);
  waitpid(socat_pid);
  fclose(sin);
  fclose(sout);
  confirm_recursive_rmdir(false, 'local');
  rmdir(dir, 's');
end_unwind_protect

disp('octave serialmex tests passed');
