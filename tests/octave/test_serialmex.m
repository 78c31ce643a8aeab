disp('placeholder')
