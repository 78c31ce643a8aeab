% help NAME prints the whole help text written beside each module, and NAME(...) still runs the
% module, not the help file.
1;
function text = comment_block(file)
  % The first comment block of a help file as Octave shows it: each line without its '%'.
  lines = strsplit(fileread(file), "\n", "CollapseDelimiters", false);
  text = {};
  for k = 1:numel(lines)
    if isempty(lines{k}) || lines{k}(1) != '%'
      break;
    end
    text{end + 1} = lines{k}(2:end);
  end
end

function check_help(name)
  [folder, ~, ext] = fileparts(which(name));
  if !strcmp(ext, '.mex')
    error('%s resolves to %s, not the module', name, which(name));
  end
  want = comment_block(fullfile(folder, [name '.m']));
  if numel(want) < 3
    error('%s.m holds no help text', name);
  end
  out = strsplit(evalc(['help ' name]), "\n");
  at = 1;  % every line of the block with text, in order
  for k = 1:numel(want)
    if isempty(strtrim(want{k}))
      continue;
    end
    while at <= numel(out) && !strcmp(strtrim(out{at}), strtrim(want{k}))
      at += 1;
    end
    if at > numel(out)
      error('help %s lacks the line "%s"', name, want{k});
    end
  end
end

function expect_text(out, text)
  if isempty(strfind(out, text))
    error('expected "%s" in output:\n%s', text, out);
  end
end

modules = {'quarlo', 'scrollplot', 'serialmex', 'quarlo2mesc32', 'applocate'};
for k = 1:numel(modules)
  check_help(modules{k});
end

% Each help text lists its module's commands with their call forms.
expect_text(evalc('help quarlo'), "[nin, nout, bw, date, version] = quarlo('ioinit', image [, flags])");
expect_text(evalc('help quarlo'), "h = quarlo('datareq', noe, chans, function, keyword, ...)");
expect_text(evalc('help scrollplot'), "h = scrollplot('init', property, value, ...)");
expect_text(evalc('help serialmex'), "h = serialmex('open', port [, inQueue [, outQueue]])");
expect_text(evalc('help quarlo2mesc32'), "r = quarlo2mesc32('initdll')");
expect_text(evalc('help applocate'), "folder = applocate(name)");

% The modules run: a help file called as a script would fail or print nothing.
assert(quarlo('debug', -91) == 0);
[built, ver] = scrollplot('ver');
assert(strcmp(ver, '1.21'));
expect_text(evalc('serialmex()'), 'Serialmex V1.4');
expect_text(evalc('quarlo2mesc32()'), 'Quarlo2mesc32 requires at least 1 argument!');
expect_text(evalc('applocate()'), 'AppLocate Version 1.1');
assert(ischar(applocate()) && isempty(applocate()));
printf('help texts and modules: ok\n');
