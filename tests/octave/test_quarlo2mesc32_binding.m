% quarlo2mesc32('initdll') when the library is missing or lacks an export: copies of the module
% and the platform library in a folder of their own, where no libDbfile32.so is found by name.
1;
mex_dir = fullfile(tempname(), 'mex');
lib_dir = fullfile(fileparts(mex_dir), 'lib');
mkdir(mex_dir);
mkdir(lib_dir);
copyfile(file_in_loadpath('quarlo2mesc32.mex'), mex_dir);
copyfile(getenv('QUARLO_PLATFORM_LIB'), fullfile(lib_dir, getenv('QUARLO_PLATFORM_SONAME')));
addpath(mex_dir);  % ahead of the build's own module, which this Octave never loads
assert(strcmp(fileparts(which('quarlo2mesc32')), mex_dir));

% No library: -2, and the module stays unbound.
assert(quarlo2mesc32('initdll') == -2);
out = evalc("r = quarlo2mesc32('getdbfileversion');");
assert(strcmp(out, "Must Call INITDLL First!\n") && r == 0);

% A library beside the module that lacks SETTRACESAMPLEVALUE: -1, unbound, and let go again.
beside = fullfile(mex_dir, 'libDbfile32.so');
copyfile(getenv('QUARLO_DBFILE32_LACKING'), beside);
assert(quarlo2mesc32('initdll') == -1);
out = evalc("r = quarlo2mesc32('getdbfileversion');");
assert(strcmp(out, "Must Call INITDLL First!\n") && r == 0);

% The complete library in its place binds: the lacking one was unloaded, or the loader would have
% handed it out again under the same name.
delete(beside);
copyfile(getenv('QUARLO_DBFILE32'), beside);
assert(quarlo2mesc32('initdll') == 1);
assert(quarlo2mesc32('getdbfileversion') == 3);
assert(quarlo2mesc32('cleardll') == 0);

clear quarlo2mesc32
confirm_recursive_rmdir(false);
rmdir(fileparts(mex_dir), 's');
disp('octave quarlo2mesc32 binding tests passed');
