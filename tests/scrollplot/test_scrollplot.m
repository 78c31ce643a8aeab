% scrollplot in Octave, headless under Xvfb: the overlay over the user's axes, adds and scrolls,
% messages, the values scripts really pass, restacking, and the end of a display (clf, clear).
1;
function show_error(code)
  try
    evalin('base', code);
    printf('no error: %s\n', code);
  catch e
    printf('%s\n', e.message);
  end
end

function r = overlay_above(f, ua)
  img = findall(f, 'Tag', 'scrollplot');
  kids = allchild(f);
  r = numel(img) == 1 && find(kids == get(img, 'Parent')) + 1 == find(kids == ua);
end

f = figure('visible', 'off');
ua = axes('Parent', f);
set(ua, 'YLim', [0 100]);
x = linspace(0, 1000, 1024);
h = scrollplot('init', 'Parent', ua, 'XVec', x, 'Solid', 'off', 'MinMax', [0 1]);
printf('handle is the axes: %d\n', h == ua);
img = findall(f, 'Tag', 'scrollplot');
ov = get(img, 'Parent');
printf('overlay: %s %s %s %s\n', get(ov, 'Visible'), get(ov, 'HandleVisibility'), ...
       get(ov, 'YDir'), get(ov, 'Units'));
printf('overlay above the axes: %d, current axes kept: %d\n', overlay_above(f, ua), ...
       get(f, 'CurrentAxes') == ua);
c = get(img, 'CData');
printf('image %s %dx%dx%d\n', class(c), size(c));

% Records scroll by; the figure stays invisible.
for k = 1:150
  v = scrollplot('add', h, rand(1024, 1) * k / 150, k);
end
printf('window after 150 adds: [%g %g]\n', v);
printf('figure visible: %s\n', get(f, 'Visible'));
[z, y] = scrollplot('getrec', h, 3);
printf('getrec 3: %dx%d, y = [%g %g]\n', size(z), y);
[z, y] = scrollplot('scroll', h, 10);
printf('scroll 10: y = [%g %g], limits [%g %g]\n', y, get(ua, 'YLim'));
scrollplot('redraw', h);
c = get(img, 'CData');
printf('border black: %d, drawn: %d\n', all(c(1, :, 1) == 0), any(c(:) > 0));

% Values as scripts pass them: integer classes, sparse, single, logical, complex, cells, text.
scrollplot('addq', h, int16(ones(1024, 1) * 3), 151);
[z, y] = scrollplot('getrec', h, 151);
printf('int16 record: %g at y = %g\n', z(1), y(1));
scrollplot('addq', h, sparse(1024, 1, 2), uint8(152));
z = scrollplot('getrec', h, 152);
printf('sparse record: %g %g\n', z(1), z(1024));
scrollplot('addq', h, single(ones(1024, 1)), 153);
show_error("scrollplot('add', h, complex(ones(1024, 1), 1))");
show_error("scrollplot('add', h, true(1024, 1))");
show_error("scrollplot('add', h, ones(1023, 1))");
show_error("scrollplot({'add'})");
show_error("scrollplot('set', h, 'MinMax', [2 2])");
show_error("scrollplot('set', h, 'AllocSize', 10)");
show_error("scrollplot('set', h, 'ThisNameIsFarTooLong', 1)");
show_error("scrollplot('set', h, 'Column', 3)");
show_error("scrollplot('set', h, 'XUnit', 0)");
show_error("scrollplot('add', 5, 1)");
show_error("scrollplot('add', [], 1)");
show_error("scrollplot('add', int32(h), 1)");  % a negative whole number: no-op
scrollplot(repmat('x', 1, 300));
scrollplot('add', -666, 1);
scrollplot('set', h, 'Solid', 'ON', 'ScrollDir', '+x');
printf('after ScrollDir +x: XDir %s, overlay above: %d\n', get(ua, 'XDir'), overlay_above(f, ua));
scrollplot('set', h, 'ScrollDir', '-y');
printf('after ScrollDir -y: YDir %s\n', get(ua, 'YDir'));
scrollplot('debug', 2);
scrollplot('getrec', -1, 0.5);
scrollplot('debug', 0);
scrollplot('ver');
[d, n] = scrollplot('ver');
printf('ver: "%s" "%s"\n', d, n);

% axes(ua) raises the user's axes over the overlay; the next upload puts the overlay back.
axes(ua);
printf('after axes(ua), overlay above: %d\n', overlay_above(f, ua));
% Uploads from add come at most every 40 ms, or twice the last upload's cost when that is more (a
% loaded machine): add until one uploads, for at most 10 s.
t = tic;
do
  pause(0.05);
  scrollplot('add', h);
until overlay_above(f, ua) || toc(t) > 10
printf('after add, overlay above: %d\n', overlay_above(f, ua));

% A second display showing the first one's records; clf ends both on the next call.
ua2 = axes('Parent', f, 'Position', [0.1 0.1 0.3 0.3]);
h2 = scrollplot('init', 'Parent', ua2, 'Data', h);
[z, y] = scrollplot('getrec', h2, 2);
printf('second display shows record 2: y = [%g %g]\n', y);
show_error("scrollplot('close', h)");
clf(f);
scrollplot('ver');
show_error("scrollplot('add', h)");
show_error("scrollplot('add', h2)");
printf('overlays after clf: %d\n', numel(findall(f, 'Tag', 'scrollplot')));

% clear scrollplot removes every overlay and the module comes back cleanly.
ua = axes('Parent', f);
h = scrollplot('init', 'Parent', ua, 'XVec', 1:8);
scrollplot('add', h, (1:8)');
clear scrollplot
printf('overlays after clear: %d\n', numel(findall(f, 'Tag', 'scrollplot')));
h = scrollplot('init', 'Parent', ua, 'XVec', 1:8);
printf('init again: %d, overlays: %d\n', h == ua, numel(findall(f, 'Tag', 'scrollplot')));
clear scrollplot
close(f);
disp('scrollplot octave tests done');
