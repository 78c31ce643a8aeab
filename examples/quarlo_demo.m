% A first session with the Quarlo driver on the simulated bus (QUARLO_BUS, by default two 4-input
% boxes at SCSI ids 1 and 2): bring the boxes up with the build's firmware image, read their
% status, shut down. Without the image (or without boxes) it runs in no-hardware mode instead.
here = fileparts(mfilename('fullpath'));
image = getenv('QUARLO_DEMO_FIRMWARE');
if isempty(image)
  image = fullfile(here, '..', 'build', 'firmware', 'quarlo.out');
end

printf('Quarlo driver demo\n');
hardware = exist(image, 'file') == 2;
if hardware
  printf('ioinit with %s\n', image);
  [nin, nout, bw, built, ver] = quarlo('ioinit', image);
else
  printf('no firmware image at %s: running without hardware\n', image);
  [nin, nout, bw, built, ver] = quarlo('ioinit', 'quarlo.out', 1);
end
printf('\nioinit: %d inputs, %d outputs, bandwidth %d Hz, driver %s built %s\n', nin, nout, bw, ...
       ver, built);
[boxes, state] = quarlo('debug', -77);
printf('%d box(es), group state %d\n', boxes, state);

if nin <= 0
  printf('no box gives inputs: there is no status to read\n');
else
  % Each command first collects the status the boxes sent and asks again; "getstati" asks at once
  % (and, the first time, for the bias report).
  quarlo('getstati');
  bias = -1;
  for k = 1:50
    quarlo('getstat');
    bias = quarlo('get', 'bias');
    if bias >= 0
      break;
    end
    pause(0.02);
  end
  printf('\nstatus read: bias state %d\n', bias);
  quarlo('debug', -96);  % the status channel's counters
end

quarlo('debug', -79);
printf('\nshut down\n');
if hardware
  printf('a command now needs ioinit first:\n');
  quarlo('getstat');
  printf('\n');
end
