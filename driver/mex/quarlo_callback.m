function msg = quarlo_callback(func, varargin)
% QUARLO_CALLBACK  Runs a notice function of the quarlo module (data ready, capture done, status).
%   msg = quarlo_callback(func, ...) calls func with the remaining arguments and answers the text
%   of its error, or '' when it ran. The module calls it so that an error in the function never
%   unwinds through the driver; the module then prints one line and carries on.
  msg = '';
  try
    feval(func, varargin{:});
  catch err
    msg = err.message;
  end
end
