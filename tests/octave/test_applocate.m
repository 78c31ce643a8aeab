% applocate() from Octave against a registry fixture: the App Paths lookups, the folder of the
% registered path, the buffer limits, and names that are not looked up.
1;
function expect_text(out, text)
  if isempty(strfind(out, text))
    error('expected "%s" in output:\n%s', text, out);
  end
end

function add_app(folder, file, name, path)
  f = fopen(fullfile(folder, file), 'a');
  fprintf(f, '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\%s]\n', name);
  fprintf(f, '@="%s"\n', strrep(path, '\', '\\'));
  fclose(f);
end

% The fixture, plus registrations at the limits of names and paths, in a folder of its own.
reg = tempname();
mkdir(reg);
copyfile(fullfile(getenv('QUARLO_APPLOCATE_FIXTURE'), '*.reg'), reg);
name99 = [repmat('n', 1, 95) '.exe'];
name100 = [repmat('m', 1, 96) '.exe'];
path199 = ['C:\' repmat('p', 1, 187) '\fits.exe'];
path200 = ['C:\' repmat('p', 1, 187) '\long1.exe'];
assert(numel(path199) == 199 && numel(path200) == 200);
add_app(reg, '90-limits.reg', name99, ['C:\N99\' name99]);
add_app(reg, '90-limits.reg', name100, ['C:\N100\' name100]);
add_app(reg, '90-limits.reg', 'fits.exe', path199);
add_app(reg, '90-limits.reg', 'long1.exe', path200);
setenv('QUARLO_REGISTRY', reg);

% Lookups: the name, the folder answered ('' for a failure).
cases = {
  'app.exe',          'C:\Tools\'                % the registered path less the name
  'APP.EXE',          'C:\Tools\'                % names in any case
  'named.exe',        'D:\Named\'                % named values before the default value
  'numberfirst.exe',  ''                         % a number before the default value
  'longvaluename.exe', ''                        % a value name that does not fit 40 characters
  'nodefault.exe',    ''
  'missing.exe',      ''
  'other.exe',        'C:\Program Files\Other\'  % not ending with the name: up to the last separator
  'tool.exe',         'C:\Bin\'                  % ends with "tool.exe", but the file is mytool.exe
  'nofolder.exe',     ''
  'scope.exe',        '/opt/scope/bin/'
  'bare.exe',         ''
  'site.exe',         'E:\Site\'                 % from the drop-in
  'moved.exe',        'C:\New\'                  % overridden by the drop-in
  'fits.exe',         path199(1:end-8)           % 199 characters and the zero fill 200 bytes
  'long1.exe',        ''                         % 200 characters do not
  name99,             'C:\N99\'
  name100,            ''                         % longer than 99: not looked up
  'sub\inner.exe',    ''                         % separators and ".." are not looked up
  'sub/inner.exe',    ''
  'a..b.exe',         ''
  '',                 ''
};
for i = 1:rows(cases)
  [name, folder] = cases{i, :};
  got = applocate(name);
  assert(ischar(got), name);
  assert(strcmp(got, folder), 'applocate(''%s'') gave ''%s'', not ''%s''', name, got, folder);
  % With no output asked for: the message, and the folder as ans.
  out = evalc('applocate(name);');
  if isempty(folder) && !strcmp(name, 'bare.exe') && !strcmp(name, 'nofolder.exe')
    status = '32 (Failure)';
  else
    status = '0 (Success)';
  end
  expect_text(out, sprintf('Application [%s] located at [%s], istat = %s\n', name, folder, status));
  assert(strcmp(ans, folder));
end

% No argument: the version, or an empty answer.
out = evalc('applocate();');
assert(strcmp(out, "AppLocate Version 1.1\n"));
assert(strcmp(applocate(), ''));

% Arguments that are not strings: the message, and nothing is looked up.
for arg = {5, int8(97), {'app.exe'}, [], true, 1+2i}
  out = evalc('r = applocate(arg{1});');
  expect_text(out, 'Expect string at 1st argument');
  assert(strcmp(r, ''));
end
out = evalc('applocate(5);');
expect_text(out, "Expect string at 1st argumentApplication [] located at [], istat = 32 (Failure)\n");

% A missing registry folder is an empty registry.
setenv('QUARLO_REGISTRY', fullfile(reg, 'none'));
assert(strcmp(applocate('app.exe'), ''));

confirm_recursive_rmdir(false);
rmdir(reg, 's');
disp('octave applocate tests passed');
