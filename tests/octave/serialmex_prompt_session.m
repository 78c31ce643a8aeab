% Set-up of an Octave session that then waits at its prompt (run with --persist): COM30 notified,
% and the paced-write companion started by one request to COM31.
1;
function on_line(h, d)
  printf('HOOK[%s]\n', d);
end
h = serialmex('open', 'COM30');
serialmex('notify', h, 'on_line');
setenv('QUARLO_CWATCH95', '1');
serialmex('cwatch', 'COM31', 'x');
disp('READY');
