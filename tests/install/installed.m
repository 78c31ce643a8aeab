% The modules of an unpacked package, found through its Octave site folder alone (QUARLO_SITE,
% the only folder added to a bare Octave's path): each module is the installed one, the driver
% brings the simulated boxes up with the installed firmware image (QUARLO_FIRMWARE) through the
% installed bus library, a notice function runs through the installed wrapper, and quarlo2mesc32
% finds the installed libDbfile32.so by name.
1;
function on_status(arg, chans)
  global notices
  notices{end + 1} = arg;
end

site = getenv('QUARLO_SITE');
for m = {'quarlo', 'scrollplot', 'serialmex', 'quarlo2mesc32', 'applocate'}
  w = which(m{1});
  if exist(m{1}) != 3 || ! strcmp(w, fullfile(site, [m{1} '.mex']))
    error('%s is not the installed module: %s', m{1}, w);
  end
end
printf('which quarlo: %s\n', which('quarlo'));

[nin, nout, bw, date, ver] = quarlo('ioinit', getenv('QUARLO_FIRMWARE'));
printf('ioinit: %d inputs, %d outputs, bandwidth %d, version %s\n', nin, nout, bw, ver);
assert(isequal([nin, nout, bw], [8, 4, 20000]) && strcmp(ver, '3.26'));
[boxes, state] = quarlo('debug', -77);
assert(boxes == 2 && state == 0);

global notices
notices = {};
quarlo('statuscallback', 'on_status', 'installed');
for k = 1:400
  quarlo('delayms', 5, 1);
  if ! isempty(notices)
    break;
  end
end
assert(! isempty(notices) && strcmp(notices{1}, 'installed'));
quarlo('debug', -79);

assert(quarlo2mesc32('initdll') == 1);
assert(quarlo2mesc32('cleardll') == 0);

% Shown, not judged here: the help texts are checked where they are made.
disp('--- help quarlo');
try
  help quarlo
catch e
  disp(e.message);
end
disp('installed modules pass');
