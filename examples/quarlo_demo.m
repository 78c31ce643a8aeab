% A first session with the Quarlo driver, without a box: initialise in no-hardware mode (flags bit
% 0) and let the dispatcher answer. Commands are decoded and echoed (flags bit 1), nothing is sent.
printf('Quarlo driver demo (no hardware)\n');
[nin, nout, bw, built, ver] = quarlo('ioinit', 'quarlo.out', 1);
printf('\ndriver %s built %s: %d inputs, %d outputs, bandwidth %d Hz\n', ver, built, nin, nout, bw);

quarlo('debug', 3);                        % no hardware + command echo
printf('\ninput ranges of channels 1 and 2: %g V, %g V\n', quarlo('get', 'inpgain', [1 2]));
quarlo('inpset', [1 2], 1024, 'BW', 20000);
quarlo('inpset', [1 2], 1024, 'BW', 20000);  % a repeat echoes as "="
printf('\n\nand a mistake, reported without stopping anything:\n');
quarlo('get', 'inpgain', 99);
printf('debug flags now: %d\n', quarlo('debug', -91));
