# Draws the heat map that fanout_stress --heatmap writes: one row per piece
# of fanout's output, one column per position, each cell shaded by the share
# of runs in which that piece came at that position.
# Usage: gnuplot -e "data='FILE'; output='FILE.png'; title='TEXT'" \
#                tools/stress/interleavings.gp

set terminal pngcairo size 1100,720 font "sans,11"
set output output
set title title font "sans,13"

set xlabel "position in the output"
set x2label ""
set xtics out nomirror
set ytics out nomirror
set yrange [13.5:-0.5]
set xrange [-0.5:13.5]
set cblabel "share of runs (%)"
set cbrange [0:100]
set palette defined (0 "white", 1 "#fde0c5", 15 "#f59e72", 40 "#d6404e", 100 "#3b0f70")
set lmargin 34
set tmargin 4
unset key

# A cell's share is printed in it when it is at least 0.5%.
label(share) = share >= 0.5 ? sprintf("%.0f", share) : ""
plot data matrix columnheaders rowheaders with image, \
     data matrix columnheaders rowheaders \
       using 1:2:(label($3)) with labels font "sans,9" textcolor rgb "black"
